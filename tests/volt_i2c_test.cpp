// The SMBus voltage regulators against their simulated chips: which boards each member takes
// for its own, how its steps move the register and the rail, the ends of each range, what a
// failed read or a silent chip leaves, and the simulated chips' own state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hw/io_interface.h"
#include "machine/machine.h"
#include "os/clock.h"
#include "os/power.h"
#include "sim/board.h"
#include "sim/regulators.h"
#include "sim/sim_driver.h"
#include "support/faulty_driver.h"
#include "support/fixtures.h"
#include "volt/voltage.h"

namespace {

using sim::Rail;
using sim::RegulatorKind;
using testsupport::ValueOf;

constexpr uint16_t kIch7 = 105, kIch8 = 106, kIch9 = 107, kIch10 = 108, kVia8235 = 302,
                   kMcp78 = 912, kSb600 = 1102;
constexpr uint8_t kGpioDevice = 0x07, kGpioSet1 = 0xB1, kGpioSet3 = 0xB3;
const hw::PciAddress kAmdMiscControl{0, 0x18, 3};
constexpr uint8_t kAmdPowerControl = 0xA0;

// The monitor input each role's rail is watched by.
Rail RailOf(int input) {
  switch (input) {
    case volt::kCpuMonitorInput:
      return Rail::kVcore;
    case volt::kChipMonitorInput:
      return Rail::kVchip;
    case volt::kMemoryMonitorInput:
      return Rail::kVmem;
    case volt::kFsbMonitorInput:
      return Rail::kVfsb;
    default:
      return Rail::kV12;
  }
}

// Reads the simulated rails directly, as a hardware monitor on the board would; a script of
// readings or a monitor stuck at one value stands in for a regulator the rail does not follow.
class RailMeter final : public volt::VoltMeter {
 public:
  explicit RailMeter(std::function<sim::Board&()> board) : board_(std::move(board)) {}
  hw::Result<double> ReadVolt(int input) override {
    ++reads;
    if (failing) return hw::Error::kIo;
    if (!script.empty()) {
      const double v = script.front();
      script.pop_front();
      return v;
    }
    if (stuck) return *stuck;
    return board_().SupplyRails().Volts(RailOf(input), os::Clock::NowMs());
  }
  int reads = 0;
  bool failing = false;
  std::optional<double> stuck;
  std::deque<double> script;

 private:
  std::function<sim::Board&()> board_;
};

// One member of the family and a board that carries its chip.
struct Chip {
  const char* className;
  uint16_t host;         // the SMBus host code of the board's south bridge
  uint8_t socket;        // the socket the board's section names
  bool needsSocket;      // the member takes only boards of that socket
  std::string settings;  // the board section's keys that name the chip
  sim::RegulatorDef regulator;
};

sim::RegulatorDef Up6261(std::vector<sim::RegisterValue> powerOn = {{0x01, 0x33}, {0x02, 0x03}}) {
  return {
      RegulatorKind::kUp6261, 0, 0, {Rail::kVmem, Rail::kVchip, Rail::kVfsb}, std::move(powerOn)};
}
// uP6262 wired at 8-bit address 0x40 with its step in register 0x10.
constexpr uint8_t kUp6262Address7 = 0x20, kUp6262Step = 0x10;
sim::RegulatorDef Up6262(Rail rail) {
  return {RegulatorKind::kUp6262, kUp6262Address7, kUp6262Step, {rail}, {}};
}
const std::string kUp6262Keys(const std::string& role) {
  return "uP6262" + role + "OV_Address=64\nuP6262" + role + "OV_RegIndex=16\n";
}
sim::RegulatorDef Cpu(RegulatorKind kind, std::vector<sim::RegisterValue> powerOn = {},
                      uint8_t address7 = 0) {
  return {kind, address7, 0, {Rail::kVcore}, std::move(powerOn)};
}

const std::vector<Chip>& Chips() {
  static const std::vector<Chip> chips{
      {"uP6261MEMVoltageIo", kIch7, machine::kSocket775, false, "uP6261MEMVoltage=1\n", Up6261()},
      {"uP6261CHIPVoltageIo", kIch7, machine::kSocket775, false, "uP6261CHIPVoltage=1\n", Up6261()},
      {"uP6261FSBVoltageIo", kIch7, machine::kSocket775, false, "uP6261FSBVoltage=1\n", Up6261()},
      {"uP6261_8718_1_MEMVoltageIo", kIch10, machine::kSocket775, false,
       "uP6261_8718_21.20.46_MEM_V=1\n", Up6261()},
      {"uP6261_8718_1_CHIPVoltageIo", kSb600, machine::kSocket940, false,
       "uP6261_8718_26.27_CHIP_V=1\n", Up6261()},
      {"uP6261_8718_1_FSBVoltageIo", kMcp78, machine::kSocket940, false,
       "uP6261_8718_25.24.23_FSB_V=1\n", Up6261()},
      {"uP6262MEMVoltageIo", kIch10, machine::kSocket775, false, kUp6262Keys("MEM"),
       Up6262(Rail::kVmem)},
      {"uP6262CHIPVoltageIo", kSb600, machine::kSocket940, false, kUp6262Keys("CHIP"),
       Up6262(Rail::kVchip)},
      {"uP6262FSBVoltageIo", kIch10, machine::kSocket775, false, kUp6262Keys("FSB"),
       Up6262(Rail::kVfsb)},
      {"uP6262CPUVoltageIo", kIch7, machine::kSocket775, false, kUp6262Keys("CPU"),
       Up6262(Rail::kVcore)},
      {"uP6262CPUVoltageTableIo", kSb600, machine::kSocket940, false,
       "uP6262CPUOVT_Address=64\nuP6262CPUOVT_RegIndex=16\nuP6262CPUOVTable=1\n",
       Up6262(Rail::kVcore)},
      {"uP6263CPUVoltageIo", kIch10, machine::kSocket775, true,
       "uP6263CPUOV_Address=84\nuP6263CPUVoltage=1\n", Cpu(RegulatorKind::kUp6263, {}, 0x2A)},
      {"ISL6322_AM2_Table1Io", kSb600, machine::kSocket940, true, "",
       Cpu(RegulatorKind::kIsl6322, {{0x00, 0x01}})},
      {"ISL6322Io", kIch7, machine::kSocket775, true, "",
       Cpu(RegulatorKind::kIsl6322, {{0x00, 0x01}})},
      {"ISL6322_2Io", kIch8, machine::kSocket775, true, "", Cpu(RegulatorKind::kIsl6322)},
      {"ISL6322_965_2Io", kIch9, machine::kSocket775, true, "", Cpu(RegulatorKind::kIsl6322)},
      {"ISL6322_965_3Io", kMcp78, machine::kSocket775, true, "", Cpu(RegulatorKind::kIsl6322)},
      {"ISL6324Io", kSb600, machine::kSocket940, true, "ISL6324Io=1\n",
       Cpu(RegulatorKind::kIsl6324)},
      {"STL6717Io_2", kSb600, machine::kSocket940, true, "STL6717Io_2=1\n",
       Cpu(RegulatorKind::kL6717)},
      {"STL6717Io", kSb600, machine::kSocket940, true, "STL6717Io=1\n", Cpu(RegulatorKind::kL6717)},
      {"F75125Io", kMcp78, machine::kSocket940, true, "", Cpu(RegulatorKind::kF75125)},
  };
  return chips;
}

const Chip& FindChip(const std::string& className) {
  for (const Chip& c : Chips())
    if (className == c.className) return c;
  throw std::runtime_error("no test board for " + className);
}

sim::BoardDef BoardFor(uint16_t host, std::vector<sim::RegulatorDef> regulators) {
  sim::BoardDef def = testsupport::BoardWithHostType(host);
  def.regulators = std::move(regulators);
  def.superIo = {.chip = &sim::kIt8718f};
  return def;
}

// A simulated board behind a fault-injecting driver, the machine state the regulators read
// (settings in the board's own section) and a monitor on the board's rails.
class Bench {
 public:
  Bench(const sim::BoardDef& def, const std::string& settings, uint8_t socket)
      : faulty_(std::make_unique<sim::SimDriver>(def, dir_.File("state.json"))),
        hw_(faulty_),
        machine_(dir_.File("QXPanel.ini")),
        mch_(machine_, hw_),
        meter_([this]() -> sim::Board& { return Board(); }) {
    testsupport::WriteText(dir_.File("QXPanel.ini"), "[" + kSection + "]\n" + settings);
    machine_.BoardSection = kSection;
    machine_.CpuSocket = socket;
    machine_.Mch = &mch_;
    hw_.DetectSmbus();
  }
  explicit Bench(const Chip& c) : Bench(BoardFor(c.host, {c.regulator}), c.settings, c.socket) {}

  sim::Board& Board() { return static_cast<sim::SimDriver&>(faulty_.Inner()).GetBoard(); }
  sim::RegulatorModel& Model(size_t i = 0) { return *Board().Regulators().at(i); }
  testsupport::FaultyDriver& Faults() { return faulty_; }
  machine::MachineState& Machine() { return machine_; }
  testsupport::PresentMch& Mch() { return mch_; }
  RailMeter& Meter() { return meter_; }
  hw::HardwareContext& Hw() { return hw_; }

  std::unique_ptr<volt::VoltageControl> Make(const std::string& className, bool meter = true) {
    return volt::CreateI2cVoltage(className, {machine_, hw_, meter ? &meter_ : nullptr});
  }
  std::unique_ptr<volt::VoltageControl> Detected(const std::string& className) {
    auto v = Make(className);
    EXPECT_NE(v, nullptr) << className;
    if (v) {
      EXPECT_TRUE(v->Detect()) << className;
    }
    return v;
  }

  uint8_t Gpio(uint8_t reg) { return Board().SuperIo()->DeviceRegister(kGpioDevice, reg); }
  uint8_t Pci(hw::PciAddress at, uint8_t reg) {
    return static_cast<uint8_t>(
        Board().Pci().ReadWord({at.bus, at.device, at.function}, static_cast<uint8_t>(reg & ~1)) >>
        ((reg & 1) * 8));
  }

 private:
  inline static const std::string kSection = "TestBoard";
  testsupport::TempDir dir_;
  testsupport::FaultyDriver faulty_;
  hw::HardwareContext hw_;
  machine::MachineState machine_;
  testsupport::PresentMch mch_;
  RailMeter meter_;
};

// ---- Every member: names, detection, a silent chip --------------------------------------------

class EveryMember : public ::testing::TestWithParam<Chip> {};

std::string ChipName(const ::testing::TestParamInfo<Chip>& info) {
  std::string name;
  for (const char ch : std::string(info.param.className))
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  return name;
}

TEST_P(EveryMember, DetectsItsBoardOnly) {
  const Chip& c = GetParam();
  {
    Bench b(c);
    auto v = b.Make(c.className);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->ClassName(), c.className);
    EXPECT_TRUE(v->Detect());
  }
  {
    // The keys that name the chip missing.
    Bench b(BoardFor(c.host, {c.regulator}), "", c.socket);
    EXPECT_EQ(b.Make(c.className)->Detect(), c.settings.empty());
  }
  {
    Bench b(c);
    b.Machine().Mch = nullptr;
    EXPECT_FALSE(b.Make(c.className)->Detect());
  }
  {
    Bench b(c);
    b.Machine().CpuSocket = machine::kSocket478;
    EXPECT_EQ(b.Make(c.className)->Detect(), !c.needsSocket);
  }
  {
    // A south bridge no member knows the chip on.
    Bench b(BoardFor(kVia8235, {c.regulator}), c.settings, c.socket);
    EXPECT_FALSE(b.Make(c.className)->Detect());
  }
}

// A chip that stops answering makes every operation fail; none reports a success it did not
// have. The ST L6717 whose setting is written only cannot be asked without a write: a report,
// or a step at its end, does not reach the chip.
TEST_P(EveryMember, SilentChipFailsEveryOperation) {
  const Chip& c = GetParam();
  Bench b(c);
  auto v = b.Detected(c.className);
  b.Board().Smbus().Detach(b.Model().Address());
  const bool writeOnly = std::string(c.className) == "STL6717Io_2";
  EXPECT_FALSE(v->StepUp());
  EXPECT_EQ(v->StepDown().has_value(), writeOnly);  // at its default: nothing to write
  EXPECT_FALSE(v->RestoreDefault());
  EXPECT_EQ(v->ReadVoltage(volt::Settle::kWait).has_value(), writeOnly);
}

TEST_P(EveryMember, NothingWorksBeforeDetection) {
  const Chip& c = GetParam();
  Bench b(c);
  auto v = b.Make(c.className);
  EXPECT_FALSE(v->StepUp());
  EXPECT_FALSE(v->StepDown());
  EXPECT_FALSE(v->RestoreDefault());
  EXPECT_FALSE(v->ReadVoltage(volt::Settle::kWait));
}

// From power-on a step up raises the role's rail, the report waits for it to settle, and a
// return to default brings it back.
TEST_P(EveryMember, StepUpRaisesTheRailAndDefaultReturns) {
  const Chip& c = GetParam();
  Bench b(c);
  auto v = b.Detected(c.className);
  const Rail rail = RailOf(volt::MonitorInput(v->GetRole()));
  const double nominal = b.Board().SupplyRails().Nominal(rail);
  const volt::Reading before = ValueOf(v->ReadVoltage(volt::Settle::kWait));
  EXPECT_NEAR(*before.volts, nominal, 1e-9);
  EXPECT_TRUE(before.atDefault);
  ASSERT_TRUE(v->StepUp());
  const volt::Reading up = ValueOf(v->ReadVoltage(volt::Settle::kWait));
  EXPECT_GT(*up.volts, nominal + 0.006);
  EXPECT_LT(*up.volts, nominal + 0.2);
  EXPECT_FALSE(up.atDefault);
  {
    hw::Status r = v->RestoreDefault();
    ASSERT_TRUE(r) << hw::ErrorText(r.error());
  }
  // The ISL6322's Table 1 boards power on at step 1, which counts as their default too.
  const volt::Reading back = ValueOf(v->ReadVoltage(volt::Settle::kWait));
  EXPECT_NEAR(*back.volts, nominal, 0.0063);
  EXPECT_TRUE(back.atDefault);
  v->Release();
}

INSTANTIATE_TEST_SUITE_P(VoltI2c, EveryMember, ::testing::ValuesIn(Chips()), ChipName);

TEST(VoltI2c, NamesRolesAndDescriptions) {
  struct Row {
    const char* className;
    const char* chip;
    volt::Role role;
    const char* description;
  };
  const Row rows[] = {
      {"uP6262MEMVoltageIo", "uP6262", volt::Role::kMemory,
       "Quindrel Jumper Free Over Clock Controller Table1"},
      {"uP6261_8718_1_MEMVoltageIo", "uP6261 + ITE8718", volt::Role::kMemory,
       "Over Voltage Controller Table 1"},
      {"uP6261MEMVoltageIo", "uP6261", volt::Role::kMemory, "Over Voltage Controller Table 1"},
      {"uP6262CHIPVoltageIo", "uP6262", volt::Role::kChip,
       "Quindrel Jumper Free Over Clock Controller Table1"},
      {"uP6261_8718_1_CHIPVoltageIo", "uP6261 + ITE8718", volt::Role::kChip,
       "Over Voltage Controller Table 1"},
      {"uP6261CHIPVoltageIo", "uP6261", volt::Role::kChip, "Over Voltage Controller Table 1"},
      {"uP6262FSBVoltageIo", "uP6262", volt::Role::kFsb,
       "Quindrel Jumper Free Over Clock Controller Table1"},
      {"uP6261_8718_1_FSBVoltageIo", "uP6261 + ITE8178", volt::Role::kFsb,
       "Over Voltage Controller Table 1"},
      {"uP6261FSBVoltageIo", "uP6261", volt::Role::kFsb, "Over Voltage Controller Table 1"},
      {"ISL6324Io", "ISL6324", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller Intel Table1"},
      {"STL6717Io_2", "ST L6717", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller Intel Table1"},
      {"STL6717Io", "ST L6717", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller Intel Table1"},
      {"uP6262CPUVoltageTableIo", "uP6262", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller Table2"},
      {"F75125Io", "F75125", volt::Role::kCpu, "Quindrel Jumper Free Over Clock Controller"},
      {"uP6263CPUVoltageIo", "uP6263", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller Intel Table1"},
      {"uP6262CPUVoltageIo", "uP6262", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller Table1"},
      {"ISL6322_AM2_Table1Io", "ISL6322", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller AM2 Table1"},
      {"ISL6322Io", "ISL6322", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller Table 1"},
      {"ISL6322_2Io", "ISL6322", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller Table 2"},
      {"ISL6322_965_2Io", "ISL6322", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller For 965 Table 2"},
      {"ISL6322_965_3Io", "ISL6322", volt::Role::kCpu,
       "Quindrel Jumper Free Over Clock Controller For 965 Table 3"},
  };
  Bench b(FindChip("ISL6322Io"));
  for (const Row& r : rows) {
    auto v = b.Make(r.className);
    ASSERT_NE(v, nullptr) << r.className;
    EXPECT_STREQ(v->ChipName(), r.chip) << r.className;
    EXPECT_STREQ(v->Description(), r.description) << r.className;
    EXPECT_EQ(v->GetRole(), r.role) << r.className;
  }
  EXPECT_EQ(b.Make("ITE8718_CPU_Voltage_1Io"), nullptr);
  EXPECT_EQ(b.Make("uP6262"), nullptr);
}

// ---- Detection details --------------------------------------------------------------------

TEST(VoltI2c, HostListsPerMember) {
  struct Case {
    const char* className;
    uint16_t host;
    bool detects;
  };
  const Case cases[] = {
      // The SB600's own adapter serves the memory and chipset uP6262, not the FSB one.
      {"uP6262MEMVoltageIo", kSb600, true},  {"uP6262CHIPVoltageIo", kSb600, true},
      {"uP6262FSBVoltageIo", kSb600, false}, {"uP6262CHIPVoltageIo", kIch7, false},
      {"uP6262CPUVoltageIo", kSb600, true},  {"uP6262MEMVoltageIo", kIch8, false},
      {"uP6261MEMVoltageIo", kMcp78, true},  {"uP6261MEMVoltageIo", kIch10, true},
      {"uP6263CPUVoltageIo", kIch7, true},   {"uP6263CPUVoltageIo", kIch8, false},
      {"F75125Io", kSb600, false},           {"ISL6324Io", kMcp78, false},
      {"STL6717Io", kIch10, false},
  };
  for (const Case& k : cases) {
    const Chip& c = FindChip(k.className);
    Bench b(BoardFor(k.host, {c.regulator}), c.settings, c.socket);
    EXPECT_EQ(b.Make(k.className)->Detect(), k.detects) << k.className << " on " << k.host;
  }
}

TEST(VoltI2c, Isl6322ProbesAndBoardExclusions) {
  struct Case {
    const char* className;
    uint8_t reads;
    const char* board;
    bool detects;
  };
  const Case cases[] = {
      {"ISL6322_AM2_Table1Io", 0x00, "", true},
      {"ISL6322_AM2_Table1Io", 0xFF, "", false},
      {"ISL6322Io", 0x00, "", false},
      {"ISL6322Io", 0xFF, "", false},
      {"ISL6322Io", 0x05, "", true},
      {"ISL6322Io", 0x05, "Fennel 8", false},
      {"ISL6322Io", 0x05, "Larch Mini 402 GX", false},
      {"ISL6322Io", 0x05, "Aspen Mini 611", false},
      {"ISL6322_2Io", 0xFE, "", false},
      {"ISL6322_2Io", 0xFF, "", true},
      {"ISL6322_2Io", 0x00, "Fennel 8", true},
      {"ISL6322_965_2Io", 0xFF, "", false},
      {"ISL6322_965_2Io", 0x00, "Larch Mini 402 GX", false},
      {"ISL6322_965_2Io", 0x00, "Aspen Mini 611", true},
      {"ISL6322_965_3Io", 0x00, "Aspen Mini 611", false},
      {"ISL6322_965_3Io", 0x00, "Fennel 8", true},
  };
  for (const Case& k : cases) {
    const Chip& c = FindChip(k.className);
    sim::RegulatorDef def = c.regulator;
    def.powerOn = {{0x00, k.reads}};
    Bench b(BoardFor(c.host, {def}), c.settings, c.socket);
    if (*k.board) b.Machine().BoardSection = k.board;
    EXPECT_EQ(b.Make(k.className)->Detect(), k.detects)
        << k.className << " reading " << int{k.reads} << " on '" << k.board << "'";
  }
  // No chip at the address.
  Bench b(BoardFor(kIch7, {}), "", machine::kSocket775);
  EXPECT_FALSE(b.Make("ISL6322_2Io")->Detect());
}

TEST(VoltI2c, SettingsThatNameNoChip) {
  struct Case {
    const char* className;
    const char* settings;
  };
  const Case cases[] = {
      {"uP6262MEMVoltageIo", "uP6262MEMOV_Address=64\n"},
      {"uP6262MEMVoltageIo", "uP6262MEMOV_RegIndex=16\n"},
      {"uP6262MEMVoltageIo", "uP6262MEMOV_Address=300\nuP6262MEMOV_RegIndex=16\n"},
      {"uP6262MEMVoltageIo", "uP6262MEMOV_Address=64\nuP6262MEMOV_RegIndex=-1\n"},
      // Another address: nothing answers the probe.
      {"uP6262MEMVoltageIo", "uP6262MEMOV_Address=66\nuP6262MEMOV_RegIndex=16\n"},
      {"uP6262CPUVoltageTableIo",
       "uP6262CPUOVT_Address=64\nuP6262CPUOVT_RegIndex=16\nuP6262CPUOVTable=3\n"},
      {"uP6262CPUVoltageTableIo", "uP6262CPUOVT_Address=64\nuP6262CPUOVT_RegIndex=16\n"},
      {"uP6263CPUVoltageIo", "uP6263CPUVoltage=1\n"},
      {"uP6263CPUVoltageIo", "uP6263CPUOV_Address=84\nuP6263CPUVoltage=\n"},
  };
  for (const Case& k : cases) {
    const Chip& c = FindChip(k.className);
    Bench b(BoardFor(c.host, {c.regulator}), k.settings, c.socket);
    EXPECT_FALSE(b.Make(k.className)->Detect()) << k.className << ": " << k.settings;
  }
}

TEST(VoltI2c, F75125NeedsItsIdentification) {
  const Chip& c = FindChip("F75125Io");
  Bench b(c);
  b.Model().SetReg(0x5B, 0x04);
  EXPECT_FALSE(b.Make(c.className)->Detect());
  EXPECT_EQ(b.Model().Reg(0x03), 0x00);  // no key was sent
  b.Model().SetReg(0x5B, 0x03);
  b.Model().SetReg(0x5A, 0x08);
  EXPECT_FALSE(b.Make(c.className)->Detect());
}

// A chip at the F75125's address that never takes the unlock key: the wait for it ends.
class NeverUnlocks final : public sim::I2cSlave {
 public:
  bool Write(uint8_t value) override {
    if (!pointerSet_) pointer_ = value;
    pointerSet_ = true;
    return true;
  }
  uint8_t Read() override {
    if (pointer_ == 0x03) ++lockReads;
    return pointer_ == 0x5A ? 0x07 : pointer_ == 0x5B ? 0x03 : 0x00;
  }
  void Stop() override { pointerSet_ = false; }
  int lockReads = 0;

 private:
  bool pointerSet_ = false;
  uint8_t pointer_ = 0;
};

TEST(VoltI2c, F75125UnlockWaitHasABound) {
  // Slow enough that a sanitizer's overhead on each transfer stays small against the bound.
  const testsupport::ScopedTimeScale scale(10);
  Bench b(BoardFor(kMcp78, {}), "", machine::kSocket940);
  NeverUnlocks chip;
  b.Board().Smbus().Attach(sim::kF75125Address, &chip);
  const double start = os::Clock::NowMs();
  EXPECT_FALSE(b.Make("F75125Io")->Detect());
  EXPECT_GE(chip.lockReads, 1);
  EXPECT_LE(chip.lockReads, 64);
  EXPECT_LT(os::Clock::NowMs() - start, 2000.0);
  b.Board().Smbus().Detach(sim::kF75125Address);
}

// ---- uP6261 ---------------------------------------------------------------------------------

TEST(VoltI2c, Up6261FieldsStepWithinTheirNibbles) {
  struct Case {
    const char* className;
    uint8_t reg;
    uint8_t from;
    bool up;
    uint8_t to;
  };
  const Case cases[] = {
      {"uP6261MEMVoltageIo", 0x01, 0x33, true, 0x43},
      {"uP6261MEMVoltageIo", 0x01, 0xE3, true, 0xF3},
      {"uP6261MEMVoltageIo", 0x01, 0xF3, true, 0xF3},  // top of the field
      {"uP6261MEMVoltageIo", 0x01, 0x53, false, 0x43},
      {"uP6261MEMVoltageIo", 0x01, 0x37, false, 0x37},  // at the floor
      {"uP6261MEMVoltageIo", 0x01, 0x05, false, 0x35},  // below the floor: back to it
      {"uP6261CHIPVoltageIo", 0x01, 0x33, true, 0x34},
      {"uP6261CHIPVoltageIo", 0x01, 0x3F, true, 0x3F},
      {"uP6261CHIPVoltageIo", 0x01, 0x35, false, 0x34},
      {"uP6261CHIPVoltageIo", 0x01, 0x51, false, 0x53},
      {"uP6261FSBVoltageIo", 0x02, 0xA3, true, 0xA4},
      {"uP6261FSBVoltageIo", 0x02, 0x0F, true, 0x0F},
      {"uP6261FSBVoltageIo", 0x02, 0x03, false, 0x03},
      {"uP6261FSBVoltageIo", 0x02, 0x00, false, 0x00},  // a register of 0 stays
  };
  for (const Case& k : cases) {
    Bench b(FindChip(k.className));
    auto v = b.Detected(k.className);
    b.Model().SetReg(k.reg, k.from);
    EXPECT_TRUE(k.up ? v->StepUp() : v->StepDown());
    EXPECT_EQ(b.Model().Reg(k.reg), k.to)
        << k.className << (k.up ? " up from " : " down from ") << int{k.from};
  }
}

// The floor is the whole register read at detection when that is not above the field's
// default: 0x25 for the memory field, whose steps are 0x10.
TEST(VoltI2c, Up6261FloorFromAWholeRegister) {
  const Chip& c = FindChip("uP6261MEMVoltageIo");
  Bench b(BoardFor(c.host, {Up6261({{0x01, 0x25}, {0x02, 0x03}})}), c.settings, c.socket);
  auto v = b.Detected(c.className);
  b.Model().SetReg(0x01, 0x45);
  ASSERT_TRUE(v->StepDown());
  EXPECT_EQ(b.Model().Reg(0x01), 0x35);
  ASSERT_TRUE(v->StepDown());
  EXPECT_EQ(b.Model().Reg(0x01), 0x25);
  // At or below the floor: the floor's field, the chipset's nibble kept.
  ASSERT_TRUE(v->StepDown());
  EXPECT_EQ(b.Model().Reg(0x01), 0x25);
  EXPECT_FALSE(
      ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);  // the field never equals 0x25
  b.Model().SetReg(0x01, 0x75);
  ASSERT_TRUE(v->RestoreDefault());
  EXPECT_EQ(b.Model().Reg(0x01), 0x25);
  // A default above the whole register's floor is the field default.
  Bench d(BoardFor(c.host, {Up6261({{0x01, 0x43}})}), c.settings, c.socket);
  auto w = d.Detected(c.className);
  ASSERT_TRUE(w->RestoreDefault());
  EXPECT_EQ(d.Model().Reg(0x01), 0x33);
  EXPECT_TRUE(ValueOf(w->ReadVoltage(volt::Settle::kWait)).atDefault);
}

// ---- uP6261 with the IT8718 pins ---------------------------------------------------------------

TEST(VoltI2c, It8718ChipsetExtensionOrder) {
  const Chip& c = FindChip("uP6261_8718_1_CHIPVoltageIo");
  Bench b(c);
  auto v = b.Detected(c.className);
  b.Model().SetReg(0x01, 0x3E);
  ASSERT_TRUE(v->StepUp());
  EXPECT_EQ(b.Model().Reg(0x01), 0x3F);
  EXPECT_EQ(b.Gpio(kGpioSet1), 0x00);
  std::vector<int> patterns;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(v->StepUp());
    patterns.push_back(b.Gpio(kGpioSet1) >> 6);
  }
  EXPECT_EQ(patterns, (std::vector<int>{2, 1, 3, 3}));
  EXPECT_EQ(b.Model().Reg(0x01), 0x3F);
  patterns.clear();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(v->StepDown());
    patterns.push_back(b.Gpio(kGpioSet1) >> 6);
  }
  EXPECT_EQ(patterns, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(b.Model().Reg(0x01), 0x3F);
  ASSERT_TRUE(v->StepDown());
  EXPECT_EQ(b.Model().Reg(0x01), 0x3E);
  EXPECT_EQ(b.Gpio(kGpioSet1), 0x00);
  EXPECT_FALSE(b.Board().SuperIo()->Configuring());
}

// The memory level's bit 0 is register 0xB3 bit 6, its bits 2-1 register 0xB1 bits 1-0; the
// other pins of both registers keep their state.
TEST(VoltI2c, It8718MemoryExtensionSpansTwoRegisters) {
  const Chip& c = FindChip("uP6261_8718_1_MEMVoltageIo");
  Bench b(c);
  auto v = b.Detected(c.className);
  b.Model().SetReg(0x01, 0xF3);
  std::vector<int> levels;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(v->StepUp());
    levels.push_back((b.Gpio(kGpioSet1) & 0x03) * 2 + ((b.Gpio(kGpioSet3) >> 6) & 1));
  }
  EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 7}));
  ASSERT_TRUE(v->RestoreDefault());
  EXPECT_EQ(b.Gpio(kGpioSet1) & 0x03, 0);
  EXPECT_EQ(b.Gpio(kGpioSet3) & 0x40, 0);
  EXPECT_EQ(b.Model().Reg(0x01), 0x33);
  EXPECT_TRUE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);
}

TEST(VoltI2c, It8718FsbExtensionCountsInBits5To3) {
  const Chip& c = FindChip("uP6261_8718_1_FSBVoltageIo");
  Bench b(c);
  auto v = b.Detected(c.className);
  b.Model().SetReg(0x02, 0x0F);
  for (int level = 1; level <= 7; ++level) {
    ASSERT_TRUE(v->StepUp());
    EXPECT_EQ((b.Gpio(kGpioSet1) >> 3) & 0x07, level);
  }
  ASSERT_TRUE(v->StepUp());
  EXPECT_EQ((b.Gpio(kGpioSet1) >> 3) & 0x07, 7);
  EXPECT_EQ(b.Gpio(kGpioSet1) & ~0x38, 0);
}

// ---- uP6262 ---------------------------------------------------------------------------------

TEST(VoltI2c, Up6262StepEdges) {
  struct Case {
    uint8_t from;
    uint8_t up, down, restore;
  };
  const Case cases[] = {
      {0x00, 0x01, 0x00, 0x00}, {0x10, 0x11, 0x0F, 0x00}, {0x3E, 0x3F, 0x3D, 0x00},
      {0x3F, 0x3F, 0x3F, 0x00},  // both ends at once: only the default clears it
      {0x45, 0x40, 0x45, 0x40},  // outside the steps: the first step up goes to step 0
      {0x85, 0x85, 0x85, 0x80},  // bit 7 set reads as above the top
  };
  const Chip& c = FindChip("uP6262MEMVoltageIo");
  Bench b(c);
  auto v = b.Detected(c.className);
  for (const Case& k : cases) {
    b.Model().SetReg(kUp6262Step, k.from);
    ASSERT_TRUE(v->StepUp());
    EXPECT_EQ(b.Model().Reg(kUp6262Step), k.up) << "up from " << int{k.from};
    b.Model().SetReg(kUp6262Step, k.from);
    ASSERT_TRUE(v->StepDown());
    EXPECT_EQ(b.Model().Reg(kUp6262Step), k.down) << "down from " << int{k.from};
    b.Model().SetReg(kUp6262Step, k.from);
    ASSERT_TRUE(v->RestoreDefault());
    EXPECT_EQ(b.Model().Reg(kUp6262Step), k.restore) << "default from " << int{k.from};
    EXPECT_TRUE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);
  }
}

TEST(VoltI2c, Up6262TableStartsWhereTheRegisterIs) {
  struct Case {
    int table;
    uint8_t reg;
    uint8_t afterUp;    // the register after one step up
    uint8_t afterDown;  // ... after one step down from there
  };
  const Case cases[] = {
      {1, 0x2D, 0x32, 0x28},  // step 4 (0x32 is the first entry above)
      {1, 0xA0, 0x0A, 0x00},  // above every entry: step 0
      {1, 0x45, 0x00, 0x00},  // outside the table: a step up goes to its first entry
      {1, 0x3C, 0x84, 0x3C},  // step 6, the table's jump to 0x84
      {1, 0x9B, 0x9C, 0x9B},  // step 30
      {1, 0x9C, 0x0A, 0x00},  // no entry above the last: step 0
      {2, 0x90, 0x91, 0x90}, {2, 0x00, 0x81, 0x80},  // below every entry: step 0
  };
  const Chip& c = FindChip("uP6262CPUVoltageTableIo");
  for (const Case& k : cases) {
    const std::string settings =
        "uP6262CPUOVT_Address=64\nuP6262CPUOVT_RegIndex=16\n"
        "uP6262CPUOVTable=" +
        std::to_string(k.table) + "\n";
    Bench b(BoardFor(c.host, {c.regulator}), settings, c.socket);
    b.Model().SetReg(kUp6262Step, k.reg);
    auto v = b.Detected(c.className);
    ASSERT_TRUE(v->StepUp());
    EXPECT_EQ(b.Model().Reg(kUp6262Step), k.afterUp) << "table " << k.table << " " << int{k.reg};
    ASSERT_TRUE(v->StepDown());
    EXPECT_EQ(b.Model().Reg(kUp6262Step), k.afterDown) << "table " << k.table << " " << int{k.reg};
    ASSERT_TRUE(v->RestoreDefault());
    EXPECT_EQ(b.Model().Reg(kUp6262Step), k.table == 1 ? 0x00 : 0x80);
    EXPECT_TRUE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);
  }
}

TEST(VoltI2c, Up6262TableEnds) {
  const Chip& c = FindChip("uP6262CPUVoltageTableIo");
  Bench b(c);
  b.Model().SetReg(kUp6262Step, 0x45);
  auto v = b.Detected(c.className);
  ASSERT_TRUE(v->StepDown());
  EXPECT_EQ(b.Model().Reg(kUp6262Step), 0x45);
  EXPECT_FALSE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);
  b.Model().SetReg(kUp6262Step, 0x9B);
  auto w = b.Detected(c.className);
  ASSERT_TRUE(w->StepUp());
  ASSERT_TRUE(w->StepUp());
  EXPECT_EQ(b.Model().Reg(kUp6262Step), 0x9C);
}

// ---- uP6263, ISL6322, ISL6324, L6717 ----------------------------------------------------------

struct RegisterCase {
  const char* className;
  uint8_t reg;
  uint8_t from;
  uint8_t up, down;
};

class RegisterSteps : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterSteps, UpAndDownFrom) {
  const RegisterCase& k = GetParam();
  Bench b(FindChip(k.className));
  auto v = b.Detected(k.className);
  b.Model().SetReg(k.reg, k.from);
  ASSERT_TRUE(v->StepUp());
  EXPECT_EQ(b.Model().Reg(k.reg), k.up) << "up from " << int{k.from};
  b.Model().SetReg(k.reg, k.from);
  ASSERT_TRUE(v->StepDown());
  EXPECT_EQ(b.Model().Reg(k.reg), k.down) << "down from " << int{k.from};
}

INSTANTIATE_TEST_SUITE_P(
    VoltI2c, RegisterSteps,
    ::testing::Values(
        RegisterCase{"uP6263CPUVoltageIo", 0x01, 0x00, 0x81, 0x00},
        RegisterCase{"uP6263CPUVoltageIo", 0x01, 0x05, 0x86, 0x04},
        RegisterCase{"uP6263CPUVoltageIo", 0x01, 0x8C, 0x8C, 0x8B},  // step 12, the top
        // The steps stop at 0x40 instead of running on to the register's wrap.
        RegisterCase{"ISL6322_2Io", 0x00, 0x00, 0x01, 0x00},
        RegisterCase{"ISL6322_2Io", 0x00, 0x3F, 0x40, 0x3E},
        RegisterCase{"ISL6322_2Io", 0x00, 0x40, 0x40, 0x3F},
        RegisterCase{"ISL6322_AM2_Table1Io", 0x00, 0xFF, 0xFF, 0xFE},
        RegisterCase{"ISL6324Io", 0x01, 0x00, 0x01, 0x00},
        RegisterCase{"ISL6324Io", 0x01, 0xC5, 0xC6, 0xC4},  // bits 7-6 kept
        RegisterCase{"ISL6324Io", 0x01, 0x1F, 0x1F, 0x1E},  // the top
        RegisterCase{"ISL6324Io", 0x01, 0x65, 0x40, 0x65},  // lowered: up to the default
        // L6717: bit 5 set raises by bits 4-0, clear lowers.
        RegisterCase{"STL6717Io", 0x18, 0x00, 0x21, 0x01},
        RegisterCase{"STL6717Io", 0x18, 0x21, 0x22, 0x00},
        RegisterCase{"STL6717Io", 0x18, 0x01, 0x00, 0x02},
        RegisterCase{"STL6717Io", 0x18, 0x3F, 0x3F, 0x3E},
        RegisterCase{"STL6717Io", 0x18, 0x1F, 0x1E, 0x1F},
        RegisterCase{"STL6717Io", 0x18, 0xC3, 0xC2, 0xC4}),
    [](const ::testing::TestParamInfo<RegisterCase>& p) {
      return std::string(p.param.className).substr(0, 7) + "_" + std::to_string(p.index);
    });

TEST(VoltI2c, Isl6322TableOneDefaultIncludesStepOne) {
  for (const auto& [className, atOne] :
       {std::pair{"ISL6322Io", true}, std::pair{"ISL6322_AM2_Table1Io", true},
        std::pair{"ISL6322_2Io", false}}) {
    Bench b(FindChip(className));
    auto v = b.Detected(className);
    b.Model().SetReg(0x00, 0x01);
    EXPECT_EQ(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault, atOne) << className;
    b.Model().SetReg(0x00, 0x02);
    EXPECT_FALSE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault) << className;
  }
}

TEST(VoltI2c, L6717ReadsOneRegisterAndWritesTheOther) {
  const Chip& c = FindChip("STL6717Io");
  Bench b(c);
  auto v = b.Detected(c.className);
  b.Model().SetReg(0x18, 0x23);
  b.Model().SetReg(0x1C, 0x00);
  ASSERT_TRUE(v->StepUp());
  EXPECT_EQ(b.Model().Reg(0x18), 0x24);
  EXPECT_EQ(b.Model().Reg(0x1C), 0x00);  // the write register reads back nothing
  EXPECT_FALSE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);
  b.Model().SetReg(0x18, 0x20);  // magnitude 0 either way is the default
  EXPECT_TRUE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);
}

TEST(VoltI2c, Isl6324ClearsThePowerControlBitUntilRelease) {
  const Chip& c = FindChip("ISL6324Io");
  Bench b(c);
  EXPECT_EQ(b.Pci(kAmdMiscControl, kAmdPowerControl) & 0x80, 0x80);
  auto v = b.Detected(c.className);
  EXPECT_EQ(b.Pci(kAmdMiscControl, kAmdPowerControl) & 0x80, 0x00);
  v->Release();
  EXPECT_EQ(b.Pci(kAmdMiscControl, kAmdPowerControl) & 0x80, 0x80);
  // Released: no chip any more.
  EXPECT_FALSE(v->StepUp());

  // A bit the board left clear is left clear.
  Bench d(c);
  d.Board().Pci().WriteByte({0, 0x18, 3}, kAmdPowerControl, 0x00);
  auto w = d.Detected(c.className);
  w->Release();
  EXPECT_EQ(d.Pci(kAmdMiscControl, kAmdPowerControl), 0x00);
}

TEST(VoltI2c, PowerSchemesOnLinux) {
  EXPECT_EQ(os::ActivePowerScheme(), os::kNoPowerScheme);
  const os::PowerSchemeChange change =
      os::SwitchPowerScheme("8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c");
  EXPECT_FALSE(change.switched);
  EXPECT_NE(change.note.find("no power schemes"), std::string::npos);
}

// ---- ST L6717 written only -------------------------------------------------------------------

// Detection puts the regulator to its default and steps up until the rail is back where it
// was: a board left at +5 steps by an earlier run is found there.
TEST(VoltI2c, SoftL6717CalibratesToTheRailItFinds) {
  const Chip& c = FindChip("STL6717Io_2");
  Bench b(c);
  b.Model().SetReg(0x18, 0x25);
  os::Clock::Sleep(1000);  // settled
  auto v = b.Detected(c.className);
  EXPECT_EQ(b.Model().Reg(0x18), 0x25);
  EXPECT_FALSE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);
  ASSERT_TRUE(v->StepDown());
  EXPECT_EQ(b.Model().Reg(0x18), 0x24);
  ASSERT_TRUE(v->RestoreDefault());
  EXPECT_EQ(b.Model().Reg(0x18), 0x00);
  EXPECT_TRUE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);
  ASSERT_TRUE(v->StepDown());  // at the default: nothing
  EXPECT_EQ(b.Model().Reg(0x18), 0x00);
}

TEST(VoltI2c, SoftL6717CalibrationEndsAtStep31) {
  const Chip& c = FindChip("STL6717Io_2");
  Bench b(c);
  b.Meter().script = {9.0};  // a baseline no step reaches
  auto v = b.Detected(c.className);
  EXPECT_EQ(b.Model().Reg(0x18), 0x20 + 31);
  ASSERT_TRUE(v->StepUp());
  EXPECT_EQ(b.Model().Reg(0x18), 0x20 + 31);
}

// A report after a change polls the monitor until the rail moves, every 10 ms, 300 reads at
// most: a regulator that does not move the rail costs about 3 s, not forever.
TEST(VoltI2c, SoftL6717ReportPollsAtMost300Reads) {
  const Chip& c = FindChip("STL6717Io_2");
  Bench b(c);
  auto v = b.Detected(c.className);
  b.Meter().stuck = 1.30;
  ASSERT_TRUE(v->StepUp());
  b.Meter().reads = 0;
  const double start = os::Clock::NowMs();
  const volt::Reading r = ValueOf(v->ReadVoltage(volt::Settle::kWait));
  EXPECT_EQ(b.Meter().reads, 300);
  EXPECT_GE(os::Clock::NowMs() - start, 2990.0);
  EXPECT_DOUBLE_EQ(*r.volts, 1.30);
  // Nothing pending any more: one read.
  b.Meter().reads = 0;
  (void)ValueOf(v->ReadVoltage(volt::Settle::kWait));
  EXPECT_EQ(b.Meter().reads, 1);
  // A rail that moves ends the poll as soon as the monitor sees it.
  b.Meter().stuck.reset();
  ASSERT_TRUE(v->StepUp());
  b.Meter().reads = 0;
  const double nominal = b.Board().SupplyRails().Nominal(Rail::kVcore);
  EXPECT_NEAR(*ValueOf(v->ReadVoltage(volt::Settle::kWait)).volts, nominal + 2 * 0.0125, 1e-9);
  EXPECT_LT(b.Meter().reads, 300);
}

// ---- F75125 ------------------------------------------------------------------------------------

TEST(VoltI2c, F75125UnlocksAndStepsByItsWeight) {
  struct Case {
    uint8_t weight;
    uint8_t coarse, fine;
    uint8_t upCoarse, upFine;
    uint8_t downCoarse, downFine;
  };
  const Case cases[] = {
      {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
      {0x00, 0x04, 0x0F, 0x04, 0x0F, 0x04, 0x0E},  // fine at its top
      {0x01, 0x04, 0x00, 0x05, 0x00, 0x02, 0x00},
      {0x02, 0x04, 0x03, 0x06, 0x03, 0x04, 0x02},  // down: the fine part first
      {0x82, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00},  // bit 7 is not the weight's
      {0x01, 0xFF, 0x00, 0xFF, 0x00, 0xFD, 0x00},  // the coarse part does not wrap
  };
  const Chip& c = FindChip("F75125Io");
  for (const Case& k : cases) {
    sim::RegulatorDef def = c.regulator;
    def.powerOn = {{0x0D, k.weight}};
    Bench b(BoardFor(c.host, {def}), c.settings, c.socket);
    auto v = b.Detected(c.className);
    EXPECT_EQ(b.Model().Reg(0x03), 0xFF);
    auto set = [&] {
      b.Model().SetReg(0x05, k.coarse);
      b.Model().SetReg(0x09, static_cast<uint8_t>(0xA0 | k.fine));
    };
    set();
    ASSERT_TRUE(v->StepUp());
    EXPECT_EQ(b.Model().Reg(0x05), k.upCoarse) << "weight " << int{k.weight};
    EXPECT_EQ(b.Model().Reg(0x09), 0xA0 | k.upFine) << "weight " << int{k.weight};
    set();
    ASSERT_TRUE(v->StepDown());
    EXPECT_EQ(b.Model().Reg(0x05), k.downCoarse) << "weight " << int{k.weight};
    EXPECT_EQ(b.Model().Reg(0x09), 0xA0 | k.downFine) << "weight " << int{k.weight};
    set();
    ASSERT_TRUE(v->RestoreDefault());
    EXPECT_EQ(b.Model().Reg(0x05), 0x00);
    EXPECT_EQ(b.Model().Reg(0x09), 0xA0);
    EXPECT_TRUE(ValueOf(v->ReadVoltage(volt::Settle::kWait)).atDefault);
  }
}

TEST(VoltI2c, F75125ReleaseLocksTheSetting) {
  const Chip& c = FindChip("F75125Io");
  Bench b(c);
  auto v = b.Detected(c.className);
  ASSERT_TRUE(v->StepUp());
  EXPECT_EQ(b.Model().Reg(0x09), 0x01);
  v->Release();
  EXPECT_EQ(b.Model().Reg(0x03), 0x00);
  // Locked: another program's write does not take.
  hw::SmbusClient client(*b.Hw().Smbus(), sim::kF75125Address);
  ASSERT_TRUE(client.WriteByteData(0x09, 0x05));
  EXPECT_EQ(b.Model().Reg(0x09), 0x01);
}

// ---- Failed reads ----------------------------------------------------------------------------

// Each read request of an operation fails in turn (the first, the second, ... up to the last
// the operation makes). The chip's registers and the GPIO pins then hold either what they held
// before or what the operation makes without a fault, and an operation that changed nothing
// that it should have reported the failure.
class FailedReads : public ::testing::TestWithParam<const char*> {};

using Snapshot = std::vector<uint8_t>;
Snapshot Take(Bench& b) {
  Snapshot s;
  for (int r = 0; r < 256; ++r)
    s.push_back(b.Model().Reg(static_cast<uint8_t>(r)));
  s.push_back(b.Gpio(kGpioSet1));
  s.push_back(b.Gpio(kGpioSet3));
  return s;
}
void Put(Bench& b, const Snapshot& s) {
  for (int r = 0; r < 256; ++r)
    b.Model().SetReg(static_cast<uint8_t>(r), s[static_cast<size_t>(r)]);
}

TEST_P(FailedReads, NeverWriteWhatWasNotRead) {
  const Chip& c = FindChip(GetParam());
  Bench b(c);
  {
    auto v = b.Detected(c.className);
    ASSERT_TRUE(v->StepUp());  // away from the default, so that every operation moves
  }
  const Snapshot start = Take(b);
  using Op = hw::Status (volt::VoltageControl::*)();
  const std::pair<const char*, Op> ops[] = {
      {"StepUp", &volt::VoltageControl::StepUp},
      {"StepDown", &volt::VoltageControl::StepDown},
      {"RestoreDefault", &volt::VoltageControl::RestoreDefault}};
  for (const auto& [name, op] : ops) {
    Put(b, start);
    const hw::Status clean = (*b.Detected(c.className).*op)();
    ASSERT_TRUE(clean) << name;
    const Snapshot expected = Take(b);
    ASSERT_NE(expected, start) << name;
    for (int n = 1;; ++n) {
      Put(b, start);
      auto v = b.Detected(c.className);
      b.Faults().FailRead(n);
      const hw::Status s = (*v.*op)();
      const bool fired = b.Faults().ReadsSinceArmed() >= n;
      b.Faults().FailRead(0);
      const Snapshot after = Take(b);
      EXPECT_TRUE(after == start || after == expected) << name << " failing read " << n;
      if (after == start) {
        EXPECT_FALSE(s) << name << " failing read " << n;
      }
      if (s) {
        EXPECT_EQ(after, expected) << name << " failing read " << n;
      }
      if (!fired) {
        EXPECT_GT(n, 2) << name << " made fewer reads than a read-modify-write";
        break;
      }
      ASSERT_LT(n, 500) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(VoltI2c, FailedReads,
                         ::testing::Values("uP6261MEMVoltageIo", "uP6261_8718_1_CHIPVoltageIo",
                                           "uP6262CHIPVoltageIo", "uP6262CPUVoltageTableIo",
                                           "uP6263CPUVoltageIo", "ISL6322_2Io", "ISL6324Io",
                                           "STL6717Io", "F75125Io"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string name;
                           for (const char ch : std::string(p.param))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// The GPIO extension's pins, past the field's top: a failed read of a pin register changes
// no pin.
TEST(VoltI2c, FailedPinReadChangesNoPin) {
  const Chip& c = FindChip("uP6261_8718_1_MEMVoltageIo");
  Bench b(c);
  b.Model().SetReg(0x01, 0xF3);
  for (int n = 1;; ++n) {
    auto v = b.Detected(c.className);
    const uint8_t set1 = b.Gpio(kGpioSet1), set3 = b.Gpio(kGpioSet3);
    b.Faults().FailRead(n);
    const hw::Status s = v->StepUp();
    const bool fired = b.Faults().ReadsSinceArmed() >= n;
    b.Faults().FailRead(0);
    const int before = (set1 & 3) * 2 + ((set3 >> 6) & 1);
    const int after = (b.Gpio(kGpioSet1) & 3) * 2 + ((b.Gpio(kGpioSet3) >> 6) & 1);
    EXPECT_TRUE(after == before || after == before + 1) << n;
    if (s) {
      EXPECT_EQ(after, before + 1) << n;
    }
    EXPECT_FALSE(b.Board().SuperIo()->Configuring()) << n;
    if (!fired || after == 7) break;
    ASSERT_LT(n, 500);
  }
}

TEST(VoltI2c, FailedMonitorFailsTheReport) {
  const Chip& c = FindChip("uP6262MEMVoltageIo");
  Bench b(c);
  auto v = b.Detected(c.className);
  b.Meter().failing = true;
  EXPECT_FALSE(v->ReadVoltage(volt::Settle::kWait));
  // Without a monitor there is no voltage, but the setting is still read.
  auto blind = b.Make(c.className, false);
  ASSERT_TRUE(blind->Detect());
  const volt::Reading r = ValueOf(blind->ReadVoltage(volt::Settle::kWait));
  EXPECT_FALSE(r.volts.has_value());
  EXPECT_TRUE(r.atDefault);
}

// ---- The simulated chips --------------------------------------------------------------------

// A new setting reaches the rail after the rail's settle time, and the report, which waits
// longer than that, sees it.
TEST(VoltI2c, RailMovesOnlyAfterItsSettleTime) {
  testsupport::ScopedTimeScale slow(10.0);
  const Chip& c = FindChip("uP6262CPUVoltageIo");
  Bench b(c);
  auto v = b.Detected(c.className);
  sim::Rails& rails = b.Board().SupplyRails();
  const double nominal = rails.Nominal(Rail::kVcore);
  ASSERT_TRUE(v->StepUp());
  const double changedAt = os::Clock::NowMs();
  EXPECT_DOUBLE_EQ(rails.Volts(Rail::kVcore, changedAt), nominal);
  EXPECT_DOUBLE_EQ(rails.Target(Rail::kVcore), nominal + 0.0125);
  EXPECT_DOUBLE_EQ(rails.Volts(Rail::kVcore, changedAt + sim::kDefaultRailSettleMs + 1),
                   nominal + 0.0125);
  const volt::Reading r = ValueOf(v->ReadVoltage(volt::Settle::kWait));
  EXPECT_GE(os::Clock::NowMs() - changedAt, 2000.0);
  EXPECT_DOUBLE_EQ(*r.volts, nominal + 0.0125);
}

TEST(VoltI2c, SimulatedChipsKeepTheirSettingAcrossRuns) {
  testsupport::TempDir dir;
  const sim::BoardDef def =
      BoardFor(kMcp78, {Up6261(), Cpu(RegulatorKind::kF75125, {{0x0D, 0x01}})});
  {
    sim::SimDriver driver(def, dir.File("state.json"));
    sim::Board& board = driver.GetBoard();
    board.Regulators()[0]->SetReg(0x01, 0x54);
    board.Regulators()[1]->SetReg(0x03, 0xFF);  // unlocked
    board.Regulators()[1]->SetReg(0x05, 0x07);
    board.Regulators()[1]->SetReg(0x0D, 0x09);  // wired: not kept
    ASSERT_TRUE(driver.Save());
  }
  sim::SimDriver driver(def, dir.File("state.json"));
  sim::Board& board = driver.GetBoard();
  EXPECT_TRUE(driver.Warnings().empty());
  EXPECT_EQ(board.Regulators()[0]->Reg(0x01), 0x54);
  EXPECT_EQ(board.Regulators()[1]->Reg(0x03), 0xFF);
  EXPECT_EQ(board.Regulators()[1]->Reg(0x05), 0x07);
  EXPECT_EQ(board.Regulators()[1]->Reg(0x0D), 0x01);
  EXPECT_EQ(board.Regulators()[1]->Reg(0x5A), 0x07);
  // Settled at once, as a board that kept its setting powers up with it.
  EXPECT_DOUBLE_EQ(board.SupplyRails().Volts(Rail::kVmem, os::Clock::NowMs()),
                   board.SupplyRails().Nominal(Rail::kVmem) + 2 * 0.025);
  EXPECT_DOUBLE_EQ(board.SupplyRails().Volts(Rail::kVcore, os::Clock::NowMs()),
                   board.SupplyRails().Nominal(Rail::kVcore) + 7 * 0.00625);
  // A reset puts every chip back to the board's default.
  board.PowerOnReset(os::Clock::NowMs());
  EXPECT_EQ(board.Regulators()[0]->Reg(0x01), 0x33);
  EXPECT_EQ(board.Regulators()[1]->Reg(0x03), 0x00);
  EXPECT_DOUBLE_EQ(board.SupplyRails().Target(Rail::kVmem),
                   board.SupplyRails().Nominal(Rail::kVmem));
}

TEST(VoltI2c, SimulatedChipStateIsCheckedOnLoad) {
  const sim::BoardDef def = BoardFor(kMcp78, {Cpu(RegulatorKind::kF75125)});
  sim::Board board(def);
  sim::RegulatorModel& chip = *board.Regulators()[0];
  const sim::json good = chip.SaveState();
  EXPECT_TRUE(chip.LoadState(good));
  std::string lockHalfway = good.get<std::string>();
  lockHalfway.replace(2 * 0x03, 2, "12");  // the lock register is 0x00 or 0xFF, nothing else
  const sim::json bad[] = {sim::json(42), sim::json("00"), sim::json(lockHalfway),
                           sim::json(std::string(512, 'g')), sim::json::object()};
  for (const sim::json& state : bad)
    EXPECT_FALSE(chip.LoadState(state)) << state.dump().substr(0, 40);
  EXPECT_EQ(chip.Reg(0x5A), 0x07);
}

TEST(VoltI2c, F75125TakesTheKeyOnlyInOrder) {
  sim::Board board(BoardFor(kMcp78, {Cpu(RegulatorKind::kF75125)}));
  sim::I2cBus& bus = board.Smbus();
  auto write = [&](uint8_t reg, uint8_t value) {
    ASSERT_TRUE(bus.Start(static_cast<uint8_t>(sim::kF75125Address << 1)));
    bus.Write(reg);
    bus.Write(value);
    bus.Stop();
  };
  sim::RegulatorModel& chip = *board.Regulators()[0];
  for (const uint8_t b : {0x32, 0x5D, 0x00, 0x42, 0xAC})
    write(0x03, b);
  EXPECT_EQ(chip.Reg(0x03), 0x00);
  write(0x05, 0x10);
  EXPECT_EQ(chip.Reg(0x05), 0x00);
  for (const uint8_t b : {0x32, 0x32, 0x5D, 0x42, 0xAC})
    write(0x03, b);
  EXPECT_EQ(chip.Reg(0x03), 0xFF);
  write(0x05, 0x10);
  EXPECT_EQ(chip.Reg(0x05), 0x10);
  write(0x03, 0x35);
  EXPECT_EQ(chip.Reg(0x03), 0x00);
}

}  // namespace
