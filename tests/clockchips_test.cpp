// The SMBus clock-generator chips on the catalog boards that carry them: detection and its near
// misses, the clocks each class reads against those its simulated chip generates, programming
// the FSB, refusals, the divider and default-FSB tables, the watchdogs, and which SMBus hosts
// can reach the RTM parts' word framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "clock/i2c_clockgen.h"
#include "clock/mch.h"
#include "driver/driver.h"
#include "hw/smbus.h"
#include "machine/machine.h"
#include "os/clock.h"
#include "platform/detection.h"
#include "platform/msupport.h"
#include "support/fixtures.h"

namespace {

using machine::kSocket1156;
using machine::kSocket478;
using machine::kSocket775;
using machine::kSocket940;
using machine::kSocketC3;
using testsupport::ValueOf;

constexpr int kChipRegisters = 32;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const sim::BoardDef& Catalog(const std::string& name) {
  const sim::BoardDef* def = sim::FindBoard(name);
  if (!def) throw std::runtime_error("no catalog board " + name);
  return *def;
}

// A catalog board opened as the driver, with the machine as the chips see it after the steps
// of start-up that come before the clock generator: the board's section and socket, the real
// memory controller, the SMBus host. The clock runs slower than the tests' usual x1000: the
// chips' watchdogs run while the program works (the RTM parts arm theirs around each PLL
// write), and a busy machine must not let a timer of a few seconds run out in between.
constexpr double kSessionTimeScale = 20;
class ChipSession {
 public:
  ChipSession(const sim::BoardDef& def, uint8_t socket, const std::string& section = "")
      : scale_(kSessionTimeScale), board_(def), machine_(board_.Dir().File("QXPanel.ini")) {
    testsupport::WriteText(board_.Dir().File("QXPanel.ini"),
                           testsupport::ReadText(testsupport::SampleIniPath()));
    machine_.BoardSection = section.empty() ? def.name : section;
    machine_.CpuSocket = socket;
    mch_ = platform::DetectFirst<clocks::PciMchIo>(platform::MemoryControllerCandidates(), machine_,
                                                   board_.Hw(), clocks::CreateMemoryController);
    machine_.Mch = mch_.get();
  }

  std::unique_ptr<clocks::I2cClockGenIo> Create(const std::string& className) {
    return clocks::CreateClockGenerator(className, machine_, board_.Hw());
  }
  // The class the detection order keeps.
  std::unique_ptr<clocks::I2cClockGenIo> DetectFirst() {
    return platform::DetectFirst<clocks::I2cClockGenIo>(
        platform::ClockGeneratorCandidates(), machine_, board_.Hw(), clocks::CreateClockGenerator);
  }
  hw::HardwareContext& Hw() { return board_.Hw(); }

  sim::Board& Board() { return board_.Board(); }
  sim::ClockChipModel& Chip() { return *board_.Board().ClockChip(); }
  machine::MachineState& Machine() { return machine_; }

  std::array<uint8_t, kChipRegisters> Registers() {
    std::array<uint8_t, kChipRegisters> r{};
    for (int i = 0; i < kChipRegisters; ++i)
      r[i] = Chip().Reg(i);
    return r;
  }

 private:
  testsupport::ScopedTimeScale scale_;
  testsupport::SimBoardFixture board_;
  machine::MachineState machine_;
  std::unique_ptr<clocks::PciMchIo> mch_;
};

// ---- Each class on its catalog board ----------------------------------------------------------

struct ChipCase {
  const char* className;
  const char* board;
  uint8_t socket;
  const char* name;
  int ticks, tickMs;
  int fsbStep;  // the machine's FSB step after detection
  bool wide;
  double defaultFsb;            // GetDefaultFsb at power-on
  double fsb;                   // GetFsb at power-on
  double pcie, pci;             // at the power-on FSB
  int fsbDecimals;              // GetFsb's rounding
  std::vector<double> targets;  // SetFsb accepts these
  double resolution;            // the generated clock lies this near the target
  double refused;               // beyond what the chip can make
};

std::ostream& operator<<(std::ostream& os, const ChipCase& c) {
  return os << c.className;
}

const std::vector<ChipCase>& ChipCases() {
  static const std::vector<ChipCase> cases{
      {.className = "RTM885N_914Io",
       .board = "XQ55-GD",
       .socket = kSocket1156,
       .name = "RTM885N-914",
       .ticks = 7,
       .tickMs = 500,
       .fsbStep = 100,
       .wide = true,
       .defaultFsb = 133.3,
       .fsb = 133.3,
       .pcie = 100.0,
       .pci = 33.3,
       .fsbDecimals = 1,
       .targets = {140.0, 150.55, 200.0, 255.8},
       .resolution = 0.125,
       .refused = 256.0},
      {.className = "RTM885T_926Io",
       .board = "XQ45-DS",
       .socket = kSocket775,
       .name = "RTM885T-926",
       .ticks = 7,
       .tickMs = 500,
       .fsbStep = 100,
       .wide = true,
       .defaultFsb = 333.3,
       .fsb = 333.3,
       .pcie = 100.0,
       .pci = 33.3,
       .fsbDecimals = 1,
       .targets = {340.0, 400.0, 450.3, 511.0},
       .resolution = 0.25,
       .refused = 512.0},
      {.className = "RTM875T_529Io",
       .board = "XQ35-ELITE",
       .socket = kSocket775,
       .name = "RTM875T-509/529",
       .ticks = 7,
       .tickMs = 500,
       .fsbStep = 100,
       .wide = true,
       .defaultFsb = 267.0,
       .fsb = 267.0,
       .pcie = 100.0,
       .pci = 33.3,
       .fsbDecimals = 1,
       .targets = {270.0, 300.0, 333.3, 400.0},
       .resolution = 0.25,
       .refused = 512.0},
      {.className = "RTM880N_793Io",
       .board = "XA790-FX",
       .socket = kSocket940,
       .name = "RTM880N-793",
       .ticks = 7,
       .tickMs = 500,
       .fsbStep = 5,
       .wide = true,
       .defaultFsb = 200.0,
       .fsb = 200.0,
       .pcie = 100.0,
       .pci = 33.33,
       .fsbDecimals = 1,
       .targets = {210.0, 220.5, 250.0, 300.0},
       .resolution = 0.5,
       .refused = 1024.0},
      {.className = "ICS9LPRS477BIo",
       .board = "XA780-GD",
       .socket = kSocket940,
       .name = "ICS9LPRS477B",
       .ticks = 5,
       .tickMs = 1160,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 200.0,
       .fsb = 200.0,
       .pcie = 100.0,
       .pci = 33.3,
       .fsbDecimals = 1,
       .targets = {210.0, 230.1, 300.0},
       .resolution = 0.125,
       .refused = 512.0},
      {.className = "ICS9LPRS472Io",
       .board = "XA785-G",
       .socket = kSocket940,
       .name = "ICS9LPRS472",
       .ticks = 10,
       .tickMs = 1000,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 200.0,
       .fsb = 200.0,
       .pcie = 100.0,
       .pci = 33.3,
       .fsbDecimals = 1,
       .targets = {210.0, 250.0, 300.0},
       .resolution = 0.26,
       .refused = 520.0},
      {.className = "ICS9LPRS926Io",
       .board = "XQ45-PRO",
       .socket = kSocket775,
       .name = "ICS9LPRS926",
       .ticks = 7,
       .tickMs = 1000,
       .fsbStep = 100,
       .wide = true,
       .defaultFsb = 333.33,
       .fsb = 333.3,
       .pcie = 100.0,
       .pci = 33.3,
       .fsbDecimals = 1,
       .targets = {340.0, 400.0, 300.0},
       .resolution = 0.36,
       .refused = 5000.0},
      {.className = "RTM866_522Io",
       .board = "XVM890-A",
       .socket = kSocket775,
       .name = "RTM866/522",
       .ticks = 5,
       .tickMs = 500,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 266.66,
       .fsb = 266.8,
       .pcie = 66.7,
       .pci = 33.35,
       .fsbDecimals = 1,
       .targets = {210.0, 250.0, 300.0, 350.0, 150.0},
       .resolution = 0.0,
       .refused = 1300.0},
      {.className = "RTM866_480Io",
       .board = "XQ945P-NEO",
       .socket = kSocket775,
       .name = "RTM866/480",
       .ticks = 7,
       .tickMs = 500,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 200.0,
       .fsb = 200.0,
       .pcie = 100.0,
       .pci = 33.33,
       .fsbDecimals = 1,
       .targets = {210.0, 250.0, 300.0, 319.0},
       .resolution = 0.0,
       .refused = 320.0},
      {.className = "ICS952906Io",
       .board = "XC700-ITX",
       .socket = kSocketC3,
       .name = "ICS952906",
       .ticks = 10,
       .tickMs = 1000,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 133.33,
       .fsb = 133.2,
       .pcie = 99.9,
       .pci = 49.9,
       .fsbDecimals = 1,
       .targets = {140.0, 150.0, 180.0},
       .resolution = 0.2,
       .refused = 220.0},
      {.className = "ICS951464_ATI690Io",
       .board = "XA690-GM",
       .socket = kSocket940,
       .name = "ICS951464",
       .ticks = 10,
       .tickMs = 1000,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 200.0,
       .fsb = 200.0,
       .pcie = 100.0,
       .pci = 33.3,
       .fsbDecimals = 1,
       .targets = {210.0, 230.0, 250.0, 300.0},
       .resolution = 0.3,
       .refused = 470.0},
      {.className = "RTM870_691_ATI690Io",
       .board = "XA480-M",
       .socket = kSocket940,
       .name = "RTM870-691",
       .ticks = 6,
       .tickMs = 500,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 200.0,
       .fsb = 200.0,
       .pcie = 100.0,
       .pci = 33.33,
       .fsbDecimals = 1,
       .targets = {210.0, 250.0, 300.0},
       .resolution = 0.0,
       .refused = 320.0},
      {.className = "RTM870_580_478Io",
       .board = "XV880-PRO",
       .socket = kSocket478,
       .name = "RTM870-580",
       .ticks = 6,
       .tickMs = 500,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 200.0,
       .fsb = 200.0,
       .pcie = 100.0,
       .pci = 33.33,
       .fsbDecimals = 1,
       .targets = {210.0, 250.0, 300.0},
       .resolution = 0.0,
       .refused = 320.0},
      {.className = "RTM870_580_C3Io",
       .board = "XC896-ITX",
       .socket = kSocketC3,
       .name = "RTM870-580",
       .ticks = 6,
       .tickMs = 500,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 133.3,
       .fsb = 133.3,
       .pcie = 99.98,
       .pci = 33.33,
       .fsbDecimals = 1,
       .targets = {140.0, 166.0, 200.0, 213.5},
       .resolution = 0.5,
       .refused = 214.0},
      {.className = "RTM870_580Io",
       .board = "XVM900-M",
       .socket = kSocket775,
       .name = "RTM870-580",
       .ticks = 6,
       .tickMs = 500,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 266.6,
       .fsb = 266.8,
       .pcie = 133.4,
       .pci = 33.33,
       .fsbDecimals = 1,
       .targets = {270.0, 300.0, 319.0},
       .resolution = 0.0,
       .refused = 320.0},
      {.className = "RTM862_488Io",
       .board = "XQ965P-S",
       .socket = kSocket775,
       .name = "RTM862-488/480",
       .ticks = 7,
       .tickMs = 500,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 266.6,
       .fsb = 266.67,
       .pcie = 100.0,
       .pci = 33.3,
       .fsbDecimals = 2,
       .targets = {270.0, 300.0, 333.0},
       .resolution = 0.02,
       .refused = 345.0},
      {.className = "ICS9LPRS509Io",
       .board = "XQ865PE-NEO",
       .socket = kSocket775,
       .name = "ICS9LPRS509",
       .ticks = 5,
       .tickMs = 1000,
       .fsbStep = 5,
       .wide = false,
       .defaultFsb = 200.0,
       .fsb = 200.0,
       .pcie = 100.0,
       .pci = 33.3,
       .fsbDecimals = 1,
       .targets = {210.0, 250.0, 400.0, 180.0},
       .resolution = 0.3,
       .refused = 530.0},
  };
  return cases;
}

class ChipOnBoardTest : public ::testing::TestWithParam<ChipCase> {
 protected:
  ChipOnBoardTest() : s_(Catalog(GetParam().board), GetParam().socket) {}

  std::unique_ptr<clocks::I2cClockGenIo> Detected() {
    auto gen = s_.Create(GetParam().className);
    EXPECT_TRUE(gen && gen->Detect());
    return gen;
  }
  // The generated FSB as the class rounds it.
  double GeneratedFsb() {
    return clocks::RoundTo(s_.Chip().GeneratedFsbMHz(), GetParam().fsbDecimals);
  }

  ChipSession s_;
};

TEST_P(ChipOnBoardTest, DetectedWithItsIdentityAndRange) {
  const ChipCase& c = GetParam();
  auto gen = s_.Create(c.className);
  ASSERT_NE(gen, nullptr);
  EXPECT_STREQ(gen->ClassName(), c.className);
  EXPECT_EQ(gen->Name(), c.name);
  EXPECT_EQ(gen->WatchdogTicks(), c.ticks);
  EXPECT_EQ(gen->WatchdogTickMs(), c.tickMs);
  EXPECT_FALSE(gen->CanSetMemClock() || gen->CanSetPcieClock() || gen->CanSetPciClock());
  EXPECT_DOUBLE_EQ(gen->GetAuxClock(), 0.0);
  ASSERT_TRUE(gen->Detect());
  EXPECT_EQ(s_.Machine().ClockStepMHz, c.fsbStep);
  EXPECT_EQ(s_.Machine().WideClockRange, c.wide);
  // The board's own detection order arrives at the same class.
  auto first = s_.DetectFirst();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->ClassName(), c.className);
}

TEST_P(ChipOnBoardTest, ReadsThePowerOnClocks) {
  const ChipCase& c = GetParam();
  auto gen = Detected();
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetDefaultFsb()), c.defaultFsb);
  const double fsb = ValueOf(gen->GetFsb());
  EXPECT_DOUBLE_EQ(fsb, c.fsb);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetPcieClock(fsb)), c.pcie);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetPciClock(fsb)), c.pci);
  // The board's nominal FSB is what the chip's straps make; the processor runs on it.
  EXPECT_NEAR(s_.Chip().GeneratedFsbMHz(), s_.Board().Def().nominalFsbMHz, 0.35);
  EXPECT_NEAR(ValueOf(gen->GetDefaultFsb()), s_.Board().Def().nominalFsbMHz, 0.35);
  EXPECT_DOUBLE_EQ(s_.Board().Cpu().FsbMHz(), s_.Chip().GeneratedFsbMHz());
  EXPECT_NEAR(s_.Chip().GeneratedPcieMHz(), c.pcie, 0.1);
  EXPECT_NEAR(s_.Chip().GeneratedPciMHz(), c.pci, 0.1);
}

TEST_P(ChipOnBoardTest, ProgramsTheFsbAndTheChipGeneratesWhatItReadsBack) {
  const ChipCase& c = GetParam();
  auto gen = Detected();
  for (const double target : c.targets) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(gen->SetFsb(target));
    const double fsb = ValueOf(gen->GetFsb());
    EXPECT_DOUBLE_EQ(fsb, GeneratedFsb());
    EXPECT_NEAR(s_.Chip().GeneratedFsbMHz(), target, c.resolution + 1e-9);
    EXPECT_DOUBLE_EQ(s_.Board().Cpu().FsbMHz(), s_.Chip().GeneratedFsbMHz());
    // The derived clocks as the class reads them for the FSB it reads, against the outputs.
    EXPECT_NEAR(ValueOf(gen->GetPcieClock(fsb)), s_.Chip().GeneratedPcieMHz(), 0.1);
    EXPECT_NEAR(ValueOf(gen->GetPciClock(fsb)), s_.Chip().GeneratedPciMHz(), 0.1);
  }
}

TEST_P(ChipOnBoardTest, RefusesWhatItCannotMakeWithoutWriting) {
  const ChipCase& c = GetParam();
  auto gen = Detected();
  const auto before = s_.Registers();
  const double fsb = ValueOf(gen->GetFsb());
  for (const double target : {c.refused, 0.0, -200.0, kNaN}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(gen->SetFsb(target));
    EXPECT_EQ(s_.Registers(), before);
  }
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), fsb);
  EXPECT_FALSE(s_.Chip().WatchdogDeadline().has_value());
}

// Wrong socket, a south bridge the class does not serve, another identification, or no
// memory controller: not detected, and nothing set.
TEST_P(ChipOnBoardTest, NearMissesAreNotDetected) {
  const ChipCase& c = GetParam();
  machine::MachineState& m = s_.Machine();
  const auto before = s_.Registers();

  m.CpuSocket = c.socket == kSocket775 ? kSocket478 : kSocket775;
  EXPECT_FALSE(s_.Create(c.className)->Detect());
  m.CpuSocket = c.socket;

  // The same board seen with another south bridge: one the class is not tried on.
  const hw::SouthBridgeInfo& found = s_.Hw().SouthBridge();
  const hw::HostCode host = found.row->code;
  const hw::HostCode other = host == hw::HostCode::kAtiSb600   ? hw::HostCode::kVia8237
                             : found.row->vendor == 0x1106     ? hw::HostCode::kAtiSb600
                             : host == hw::HostCode::kIntelPch ? hw::HostCode::kIntelIch7
                                                               : hw::HostCode::kVia8237;
  hw::HardwareContext elsewhere(
      s_.Hw().Driver(),
      testsupport::WithSouthBridge({hw::FindSouthBridge(other), found.base, std::nullopt}));
  elsewhere.DetectSmbus();
  EXPECT_FALSE(clocks::CreateClockGenerator(c.className, m, elsewhere)->Detect())
      << "host " << hw::CodeNumber(other);

  clocks::PciMchIo* mch = m.Mch;
  m.Mch = nullptr;
  EXPECT_FALSE(s_.Create(c.className)->Detect());
  m.Mch = mch;

  EXPECT_EQ(s_.Registers(), before);
  EXPECT_EQ(m.ClockStepMHz, 5);
  EXPECT_FALSE(m.WideClockRange);
  EXPECT_TRUE(s_.Create(c.className)->Detect());
}

// The program arms a chip's watchdog with SetWatchdogTime(40) and EnableWatchdog(true), re-arms
// it by disabling and enabling it after each change, and keeps it armed for WatchdogTicks x
// WatchdogTickMs after the last one: the timer must outlast that period, and disabling stops it.
TEST_P(ChipOnBoardTest, WatchdogOutlastsTheArmingPeriod) {
  auto gen = Detected();
  const double period = gen->WatchdogTicks() * static_cast<double>(gen->WatchdogTickMs());
  auto deadline = [&] {
    sim::SuperIoModel* sio = s_.Board().SuperIo();
    return sio && sio->WatchdogDeadline() ? sio->WatchdogDeadline() : s_.Chip().WatchdogDeadline();
  };
  EXPECT_TRUE(gen->SetWatchdogTime(40));
  EXPECT_TRUE(gen->EnableWatchdog(true));
  ASSERT_TRUE(deadline().has_value());
  const double first = *deadline();
  EXPECT_GT(first - os::Clock::NowMs(), period);
  os::Clock::Sleep(period / 2);
  EXPECT_TRUE(gen->EnableWatchdog(false));
  EXPECT_TRUE(gen->EnableWatchdog(true));
  ASSERT_TRUE(deadline().has_value());
  EXPECT_GT(*deadline(), first);  // re-armed: counting from the start again
  os::Clock::Sleep(period);
  ValueOf(gen->GetFsb());
  EXPECT_EQ(s_.Board().Resets(), 0);
  EXPECT_TRUE(gen->EnableWatchdog(false));
  EXPECT_FALSE(deadline().has_value());
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipOnBoardTest, ::testing::ValuesIn(ChipCases()),
                         [](const auto& p) { return std::string(p.param.className); });

// ---- Identification ---------------------------------------------------------------------------

struct IdCase {
  const char* board;
  uint8_t socket;
  const char* className;
  int reg;
  uint8_t value;
  bool detected;
};

// The identification registers and the values each class accepts or refuses.
const IdCase kIdCases[] = {
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 7, 0x1E, true},  // low nibble E is enough
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 7, 0x5D, false},
    {"XA790-FX", kSocket940, "RTM880N_793Io", 6, 0x4F, true},
    {"XA790-FX", kSocket940, "RTM880N_793Io", 6, 0x52, false},
    {"XA790-FX", kSocket940, "RTM880N_793Io", 7, 0x3F, false},
    {"XA780-GD", kSocket940, "ICS9LPRS477BIo", 7, 0x00, false},
    {"XA780-GD", kSocket940, "ICS9LPRS477BIo", 8, 0x21, true},  // either byte names it
    {"XA785-G", kSocket940, "ICS9LPRS472Io", 7, 0x71, false},
    {"XC700-ITX", kSocketC3, "ICS952906Io", 7, 0x12, false},
    {"XA690-GM", kSocket940, "ICS951464_ATI690Io", 7, 0x02, true},  // byte 6 still says 0x62
    {"XA480-M", kSocket940, "RTM870_691_ATI690Io", 6, 0x62, false},
    {"XV880-PRO", kSocket478, "RTM870_580_478Io", 7, 0x1E, true},
    {"XV880-PRO", kSocket478, "RTM870_580_478Io", 7, 0x2E, false},
    {"XVM890-A", kSocket775, "RTM866_522Io", 8, 0x3F, false},
    {"XQ945P-NEO", kSocket775, "RTM866_480Io", 7, 0x0E, false},
    {"XQ965P-S", kSocket775, "RTM862_488Io", 7, 0x1E, false},
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 7, 0x21, true},
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 7, 0x61, true},
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 7, 0x31, false},
};

TEST(ClockChipIdentification, EachClassKnowsItsChip) {
  for (const IdCase& c : kIdCases) {
    SCOPED_TRACE(std::string(c.className) + " register " + std::to_string(c.reg) + " = " +
                 std::to_string(c.value));
    ChipSession s(Catalog(c.board), c.socket);
    s.Chip().SetReg(c.reg, c.value);
    EXPECT_EQ(s.Create(c.className)->Detect(), c.detected);
  }
}

// A chip that answers like another class's falls to that class, in the detection order.
struct FallThroughCase {
  const char* board;
  uint8_t socket;
  const char* section;  // the ini section read; empty: the board's
  int reg;              // -1: the chip as the board has it
  uint8_t value;
  const char* className;
};
const FallThroughCase kFallThroughCases[] = {
    // Without CLOCKGEN_926 the "926" parts are not tried and a later class answers.
    {"XQ45-DS", kSocket775, "XQ35-ELITE", -1, 0, "RTM875T_529Io"},
    {"XQ45-PRO", kSocket775, "XQ35-ELITE", -1, 0, "ICS9LPRS509Io"},
    // An RTM862 answering 0x1E is an RTM866/480.
    {"XQ965P-S", kSocket775, "", 7, 0x1E, "RTM866_480Io"},
};

TEST(ClockChipIdentification, DetectionOrderFallsThrough) {
  for (const FallThroughCase& c : kFallThroughCases) {
    SCOPED_TRACE(std::string(c.board) + " -> " + c.className);
    ChipSession s(Catalog(c.board), c.socket, c.section);
    if (c.reg >= 0) s.Chip().SetReg(c.reg, c.value);
    auto gen = s.DetectFirst();
    ASSERT_NE(gen, nullptr);
    EXPECT_STREQ(gen->ClassName(), c.className);
  }
}

TEST(ClockChipIdentification, HostBridgeDecidesTheIntelParts) {
  // The RTM875T and RTM885T are tried only on P35 to P55 host bridges.
  for (const uint16_t host : {0x29A0, 0x2770}) {
    sim::BoardDef def = Catalog("XQ45-DS");
    def.hostDevice = host;
    ChipSession s(def, kSocket775);
    EXPECT_FALSE(s.Create("RTM885T_926Io")->Detect()) << host;
    EXPECT_FALSE(s.Create("RTM875T_529Io")->Detect()) << host;
  }
  // The RTM885N on a P55 board is found by its PCH SMBus function when the host bridge is not
  // one of the P55's.
  sim::BoardDef def = Catalog("XQ55-GD");
  def.hostDevice = 0xD140;
  ChipSession s(def, kSocket1156);
  EXPECT_TRUE(s.Create("RTM885N_914Io")->Detect());
}

TEST(ClockChipIdentification, DetectionSideEffects) {
  {
    // The RTM875T enables the MCHBAR window it reads the default FSB from.
    ChipSession s(Catalog("XQ35-ELITE"), kSocket775);
    ASSERT_TRUE(s.Create("RTM875T_529Io")->Detect());
    EXPECT_EQ(s.Board().Pci().ReadWord({0, 0, 0}, 0x48) & 1, 1);
  }
  // The block parts enable their outputs, each in its byte, and keep the other bits.
  for (const auto& [board, className, reg, bits] :
       {std::tuple{"XA780-GD", "ICS9LPRS477BIo", 11, 0x1F},
        std::tuple{"XA785-G", "ICS9LPRS472Io", 11, 0x1F},
        std::tuple{"XA690-GM", "ICS951464_ATI690Io", 8, 0x1F},
        std::tuple{"XC700-ITX", "ICS952906Io", 8, 0x15}}) {
    SCOPED_TRACE(className);
    ChipSession s(Catalog(board), std::string(board) == "XC700-ITX" ? kSocketC3 : kSocket940);
    s.Chip().SetReg(reg, 0x80);
    const auto before = s.Registers();
    ASSERT_TRUE(s.Create(className)->Detect());
    auto after = s.Registers();
    EXPECT_EQ(after[reg], 0x80 | bits);
    after[reg] = before[reg];
    EXPECT_EQ(after, before);
  }
}

TEST(ClockChipIdentification, EveryCandidateOfTheDetectionOrderHasAClass) {
  machine::MachineState m("unused.ini");
  testsupport::SimBoardFixture board(sim::ReferenceBoard());
  std::vector<std::string> candidates;
  for (const platform::Candidate& c : platform::ClockGeneratorCandidates()) {
    candidates.push_back(c.className);
    auto gen = clocks::CreateClockGenerator(c.className, m, board.Hw());
    ASSERT_NE(gen, nullptr) << c.className;
    EXPECT_STREQ(gen->ClassName(), c.className);
  }
  // And no class is left out of the order.
  for (const std::string_view name : clocks::ClockGeneratorClassNames())
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), name), candidates.end()) << name;
}

// ---- Start-up on every board that carries one of these chips ----------------------------------

TEST(ClockChipStartup, MSupportDetectsTheBoardsClockGenerator) {
  const struct {
    const char* board;
    const char* className;
  } kBoards[] = {
      {"XQ55-GD", "RTM885N_914Io"},       {"XQ45-DS", "RTM885T_926Io"},
      {"XQ35-ELITE", "RTM875T_529Io"},    {"XA790-FX", "RTM880N_793Io"},
      {"XA780-GD", "ICS9LPRS477BIo"},     {"XA785-G", "ICS9LPRS472Io"},
      {"XQ45-PRO", "ICS9LPRS926Io"},      {"XVM890-A", "RTM866_522Io"},
      {"XQ945P-NEO", "RTM866_480Io"},     {"XC700-ITX", "ICS952906Io"},
      {"XA690-GM", "ICS951464_ATI690Io"}, {"XA480-M", "RTM870_691_ATI690Io"},
      {"XV880-PRO", "RTM870_580_478Io"},  {"XC896-ITX", "RTM870_580_C3Io"},
      {"XVM900-M", "RTM870_580Io"},       {"XQ965P-S", "RTM862_488Io"},
      {"XQ865PE-NEO", "ICS9LPRS509Io"},
  };
  for (const auto& b : kBoards) {
    SCOPED_TRACE(b.board);
    const testsupport::TempDir dir;
    const std::string ini = dir.File("QXPanel.ini");
    testsupport::WriteText(ini, testsupport::ReadText(testsupport::SampleIniPath()));
    platform::MSupportOptions o;
    o.settingsPath = ini;
    const sim::BoardDef& def = Catalog(b.board);
    const std::string state = dir.File("state.json");
    o.openDriver = [&def, state](std::string&) {
      return std::make_unique<sim::SimDriver>(def, state);
    };
    platform::MSupport m(std::move(o));
    ASSERT_EQ(m.State(), platform::MSupport::StartState::kRunning);
    ASSERT_NE(m.MemoryController(), nullptr);
    ASSERT_NE(m.ClockGen(), nullptr);
    EXPECT_STREQ(m.ClockGen()->ClassName(), b.className);
    EXPECT_EQ(m.ClockGenName, m.ClockGen()->Name());
    EXPECT_NEAR(m.DefFsbMHz, def.nominalFsbMHz, 0.35);
    EXPECT_GT(m.Clocks().PcieMHz, 0.0);
    EXPECT_GT(m.Clocks().PciMHz, 0.0);
  }
}

// ---- Divider and default-FSB tables ------------------------------------------------------------

// Register values and what each class reads from them: the CPU divider (slot 0), or the
// default FSB.
struct TableCase {
  const char* board;
  uint8_t socket;
  const char* className;
  int reg;
  uint8_t value;
  double expected;
};

const TableCase kDividerCases[] = {
    // RTM885: register 28 bits 6-4; codes 5 and 6 have no divider.
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 28, 0x00, 2},
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 28, 0x30, 6},
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 28, 0x50, 0},
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 28, 0x60, 0},
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 28, 0xF0, 1},
    // F: 2, 3, 4, 6, 8, 5, 4, 5.
    {"XQ35-ELITE", kSocket775, "RTM875T_529Io", 28, 0x40, 8},
    {"XQ35-ELITE", kSocket775, "RTM875T_529Io", 28, 0x70, 5},
    {"XVM890-A", kSocket775, "RTM866_522Io", 29, 0x50, 5},  // register 29 on this part
    {"XVM900-M", kSocket775, "RTM870_580Io", 28, 0x60, 4},
    // G: 2, 3, 4, 5, 6, 8, 10, 2.
    {"XQ965P-S", kSocket775, "RTM862_488Io", 28, 0x60, 10},
    {"XQ965P-S", kSocket775, "RTM862_488Io", 28, 0x70, 2},
    // A on byte 20 bits 3-0.
    {"XA780-GD", kSocket940, "ICS9LPRS477BIo", 20, 0x8F, 72},
    {"XA785-G", kSocket940, "ICS9LPRS472Io", 20, 0x07, 18},
    // C on byte 15 bits 3-0; D on byte 19 bits 7-4; C on register 29 bits 7-4.
    {"XC700-ITX", kSocketC3, "ICS952906Io", 15, 0x07, 14},
    {"XA690-GM", kSocket940, "ICS951464_ATI690Io", 19, 0xF8, 120},
    {"XA690-GM", kSocket940, "ICS951464_ATI690Io", 19, 0x38, 15},
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 29, 0xB0, 28},
};

TEST(ClockChipTables, CpuDividers) {
  for (const TableCase& c : kDividerCases) {
    SCOPED_TRACE(std::string(c.className) + " " + std::to_string(c.value));
    ChipSession s(Catalog(c.board), c.socket);
    s.Chip().SetReg(c.reg, c.value);
    EXPECT_EQ(ValueOf(s.Create(c.className)->GetCpuDivider()), static_cast<unsigned>(c.expected));
  }
}

const TableCase kDefaultCases[] = {
    // RTM885N: register 0 bits 2-0, BSEL encoding.
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 0, 0x00, 266.7},
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 0, 0x03, 166.7},
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 0, 0x06, 400.0},
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 0, 0xFD, 100.0},  // only bits 2-0
    // RTM885T: T1, the eight values four times over.
    {"XQ45-DS", kSocket775, "RTM885T_926Io", 0, 0x1C, 333.3},
    {"XQ45-DS", kSocket775, "RTM885T_926Io", 0, 0x0D, 100.0},
    // RTM880N: T3.
    {"XA790-FX", kSocket940, "RTM880N_793Io", 3, 0x00, 180.0},
    {"XA790-FX", kSocket940, "RTM880N_793Io", 3, 0x04, 196.0},
    {"XA790-FX", kSocket940, "RTM880N_793Io", 3, 0x1F, 252.0},
    // T4 (byte 3).
    {"XA780-GD", kSocket940, "ICS9LPRS477BIo", 3, 0x00, 133.33},
    {"XA780-GD", kSocket940, "ICS9LPRS477BIo", 3, 0x11, 206.25},
    {"XA785-G", kSocket940, "ICS9LPRS472Io", 3, 0x1F, 293.75},
    // T5 (register 7).
    {"XVM890-A", kSocket775, "RTM866_522Io", 7, 0x0C, 100.0},
    {"XVM890-A", kSocket775, "RTM866_522Io", 7, 0x14, 333.33},
    // T6 (byte 24).
    {"XC700-ITX", kSocketC3, "ICS952906Io", 24, 0x08, 100.99},
    {"XC700-ITX", kSocketC3, "ICS952906Io", 24, 0x1F, 183.34},
    // T7 (register 0).
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 0, 0x13, 169.33},
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 0, 0x1F, 178.33},
};

TEST(ClockChipTables, DefaultFsbFromStraps) {
  for (const TableCase& c : kDefaultCases) {
    SCOPED_TRACE(std::string(c.className) + " " + std::to_string(c.value));
    ChipSession s(Catalog(c.board), c.socket);
    s.Chip().SetReg(c.reg, c.value);
    EXPECT_DOUBLE_EQ(ValueOf(s.Create(c.className)->GetDefaultFsb()), c.expected);
  }
}

TEST(ClockChipTables, DefaultFsbOfTheRtm885tOnAPch) {
  ChipSession s(Catalog("XQ55-GD"), kSocket1156);
  EXPECT_DOUBLE_EQ(ValueOf(s.Create("RTM885T_926Io")->GetDefaultFsb()), 133.3);
}

TEST(ClockChipTables, DefaultFsbOfTheRtm875tFromTheNorthBridge) {
  // The north bridge's FSB strap; code 4 reads 400 MHz when the chip's bit 7 says so.
  for (const auto& [fsbCode, strap400, expected] :
       {std::tuple{0, false, 267.0}, std::tuple{1, false, 133.0}, std::tuple{2, false, 200.0},
        std::tuple{3, false, 200.0}, std::tuple{4, false, 333.0}, std::tuple{4, true, 400.0}}) {
    sim::BoardDef def = Catalog("XQ35-ELITE");
    def.northBridge = sim::IntelClkCfgStraps{.fsb = static_cast<uint8_t>(fsbCode), .dram = 3};
    def.clockGen.strap400 = strap400;
    ChipSession s(def, kSocket775);
    EXPECT_DOUBLE_EQ(ValueOf(s.Create("RTM875T_529Io")->GetDefaultFsb()), expected) << fsbCode;
  }
}

// Chips without readable straps give the default FSB by the band of the current one. The
// PLL registers are set so that the class reads the FSB asked for.
void ProgramDecimal(sim::ClockChipModel& chip, double fsb) {
  // Divider /4 (code 2 in register 28 bits 6-4), or /3 (code 1) where the tens would not fit
  // their 7 bits; the VCO as tens and units digit.
  const int div = fsb * 4 < 1280 ? 4 : 3;
  const auto vco = static_cast<int>(std::lround(fsb * div));
  chip.SetReg(28, div == 4 ? 0x20 : 0x10);
  chip.SetReg(17, static_cast<uint8_t>((chip.Reg(17) & 0x80) | vco / 10));
  chip.SetReg(19, static_cast<uint8_t>(vco % 10 << 4 | (chip.Reg(19) & 0x0F)));
}
void ProgramRtm862(sim::ClockChipModel& chip, double fsb) {
  // Divider /3 (code 1), N 48: the VCO is (M / 32 + 2) x 4.
  const auto m = static_cast<int>(std::lround((fsb * 3 / 4 - 2) * 32));
  chip.SetReg(28, 0x10);
  chip.SetReg(11, 48);
  chip.SetReg(17, static_cast<uint8_t>(m >> 8));
  chip.SetReg(18, static_cast<uint8_t>(m & 0xFF));
}
void ProgramIcs951464(sim::ClockChipModel& chip, double fsb) {
  // Divider /4 (D code 4 in byte 19 bits 7-4); the first M/N that reads as `fsb`.
  chip.SetReg(19, static_cast<uint8_t>(0x40 | (chip.Reg(19) & 0x0F)));
  for (int m = 0; m < 64; ++m)
    for (int n = 0; n < 1024; ++n)
      if (clocks::RoundTo((n + 8) * 14.31818 / 4 / (m + 2), 1) == fsb) {
        chip.SetReg(11, static_cast<uint8_t>((n >> 8) << 6 | m));
        chip.SetReg(12, static_cast<uint8_t>(n & 0xFF));
        return;
      }
  FAIL() << "no M/N reads " << fsb;
}

struct BandCase {
  const char* className;
  double fsb;
  double expected;
};
const BandCase kBandCases[] = {
    {"RTM866_480Io", 150.0, 133.0},
    {"RTM866_480Io", 197.5, 200.0},  // between the bands: the otherwise value
    {"RTM866_480Io", 197.0, 200.0},  // bounds excluded
    {"RTM866_480Io", 300.0, 266.6},
    {"RTM866_480Io", 330.0, 333.3},
    {"RTM866_480Io", 120.0, 200.0},
    {"RTM870_580Io", 150.0, 150.0},  // otherwise the current FSB
    {"RTM870_580Io", 240.0, 200.0},
    {"RTM870_580Io", 250.5, 250.5},
    {"RTM870_691_ATI690Io", 150.0, 200.0},
    {"RTM870_691_ATI690Io", 250.5, 250.5},
    {"RTM870_691_ATI690Io", 300.0, 266.6},
    {"RTM862_488Io", 150.0, 133.0},
    {"RTM862_488Io", 120.0, 120.0},
    {"ICS951464_ATI690Io", 130.0, 100.0},  // bounds included
    {"ICS951464_ATI690Io", 130.5, 200.0},
    {"ICS951464_ATI690Io", 131.0, 133.0},
    {"ICS951464_ATI690Io", 170.0, 166.0},
    {"ICS951464_ATI690Io", 230.0, 200.0},
};

TEST(ClockChipTables, DefaultFsbByBand) {
  struct Where {
    const char* board;
    uint8_t socket;
    void (*program)(sim::ClockChipModel&, double);
  };
  const std::map<std::string, Where> boards{
      {"RTM866_480Io", {"XQ945P-NEO", kSocket775, ProgramDecimal}},
      {"RTM870_580Io", {"XVM900-M", kSocket775, ProgramDecimal}},
      {"RTM870_691_ATI690Io", {"XA480-M", kSocket940, ProgramDecimal}},
      {"RTM862_488Io", {"XQ965P-S", kSocket775, ProgramRtm862}},
      {"ICS951464_ATI690Io", {"XA690-GM", kSocket940, ProgramIcs951464}}};
  for (const BandCase& c : kBandCases) {
    SCOPED_TRACE(std::string(c.className) + " at " + std::to_string(c.fsb));
    const Where& w = boards.at(c.className);
    ChipSession s(Catalog(w.board), w.socket);
    w.program(s.Chip(), c.fsb);
    auto gen = s.Create(c.className);
    ASSERT_DOUBLE_EQ(ValueOf(gen->GetFsb()), c.fsb);
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetDefaultFsb()), c.expected);
  }
}

// ---- Edge cases ------------------------------------------------------------------------------

TEST(ClockChipEdgeCases, Ics952906Programs201MHzFor200) {
  ChipSession s(Catalog("XC700-ITX"), kSocketC3);
  auto gen = s.Create("ICS952906Io");
  ASSERT_TRUE(gen->Detect());
  ASSERT_TRUE(gen->SetFsb(200.0));
  EXPECT_NEAR(s.Chip().GeneratedFsbMHz(), 201.0, 0.2);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), clocks::RoundTo(s.Chip().GeneratedFsbMHz(), 1));
  // Only exactly 200.0 is moved.
  ASSERT_TRUE(gen->SetFsb(200.1));
  EXPECT_NEAR(s.Chip().GeneratedFsbMHz(), 200.1, 0.2);
}

TEST(ClockChipEdgeCases, Ics509LowersMWhenNWouldNotFit) {
  ChipSession s(Catalog("XQ865PE-NEO"), kSocket775);
  auto gen = s.Create("ICS9LPRS509Io");
  ASSERT_TRUE(gen->Detect());
  // The ROM's M is 16; 480 MHz would need N 1073 with it, 939 with M 14.
  ASSERT_EQ(ValueOf(gen->GetRefDivider()), 16);
  ASSERT_TRUE(gen->SetFsb(480.0));
  EXPECT_EQ(ValueOf(gen->GetRefDivider()), 14);
  EXPECT_EQ(ValueOf(gen->GetVcoMultiplier()), 939);
  EXPECT_NEAR(s.Chip().GeneratedFsbMHz(), 480.0, 0.3);
  EXPECT_EQ(s.Chip().Reg(5) & 1, 0);  // the PLL was released
  // Below 1024 with the present M, M stays.
  ASSERT_TRUE(gen->SetFsb(470.0));
  EXPECT_EQ(ValueOf(gen->GetRefDivider()), 14);
}

struct DecimalCase {
  const char* board;
  uint8_t socket;
  const char* className;
  int unitsReg;
  uint8_t tensAfter;  // register 17 after programming 245 MHz over a register 17 of 0x80
};
const DecimalCase kDecimalCases[] = {
    {"XVM890-A", kSocket775, "RTM866_522Io", 18, 98},
    {"XQ945P-NEO", kSocket775, "RTM866_480Io", 19, 98},
    {"XA480-M", kSocket940, "RTM870_691_ATI690Io", 19, 0x80 | 98},  // bit 7 is not the tens'
    {"XV880-PRO", kSocket478, "RTM870_580_478Io", 19, 0x80 | 98},
    {"XC896-ITX", kSocketC3, "RTM870_580_C3Io", 19, 0x80 | 98},
    {"XVM900-M", kSocket775, "RTM870_580Io", 19, 0x80 | 98},
};

TEST(ClockChipEdgeCases, DecimalPartsProgram245AsTens98Units0) {
  for (const DecimalCase& c : kDecimalCases) {
    SCOPED_TRACE(c.className);
    ChipSession s(Catalog(c.board), c.socket);
    auto gen = s.Create(c.className);
    ASSERT_TRUE(gen->Detect());
    const int dividerReg = std::string(c.className) == "RTM866_522Io" ? 29 : 28;
    s.Chip().SetReg(dividerReg, 0x20);  // divider 4
    s.Chip().SetReg(17, 0x80);
    s.Chip().SetReg(c.unitsReg, 0x75);  // units 7, and bits 3-0 that are not the units'
    ASSERT_EQ(ValueOf(gen->GetCpuDivider()), 4u);
    ASSERT_TRUE(gen->SetFsb(245.9));  // whole megahertz
    EXPECT_EQ(s.Chip().Reg(17), c.tensAfter);
    EXPECT_EQ(s.Chip().Reg(c.unitsReg), 0x05);
    EXPECT_EQ(ValueOf(gen->GetCpuDivider()), 4u);
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 245.0);
    EXPECT_DOUBLE_EQ(s.Chip().GeneratedFsbMHz(), 245.0);
  }
}

TEST(ClockChipEdgeCases, Rtm866_522MovesItsDividerWithTheTarget) {
  ChipSession s(Catalog("XVM890-A"), kSocket775);
  auto gen = s.Create("RTM866_522Io");
  ASSERT_TRUE(gen->Detect());
  auto code = [&] { return s.Chip().Reg(29) >> 4 & 7; };
  const struct {
    double target;
    int code;
  } kSteps[] = {{300, 1}, {350, 0}, {250, 2}, {334, 0}, {267, 1}, {201, 2}, {150, 2}};
  for (const auto& step : kSteps) {
    ASSERT_TRUE(gen->SetFsb(step.target));
    EXPECT_EQ(code(), step.code) << step.target;
    EXPECT_DOUBLE_EQ(s.Chip().GeneratedFsbMHz(), step.target);
  }
  // Code 6 also divides by 4 and stays for a target in the /4 band.
  s.Chip().SetReg(29, 0x60);
  ASSERT_TRUE(gen->SetFsb(220.0));
  EXPECT_EQ(code(), 6);
}

// Dividers of 0 and an M of 0: the clock reads 0.0 and SetFsb writes nothing.
struct ZeroCase {
  const char* board;
  uint8_t socket;
  const char* className;
  int reg;
  uint8_t value;
  enum Clock { kFsb, kPcie, kPci } clock;
  bool runFromRegisters = false;  // RTM885: register 31 bit 0 selects the value registers
};
const ZeroCase kZeroCases[] = {
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 28, 0x50, ZeroCase::kFsb, true},  // reserved divider
    {"XVM890-A", kSocket775, "RTM866_522Io", 30, 0x00, ZeroCase::kPcie},        // J 0
    {"XVM890-A", kSocket775, "RTM866_522Io", 30, 0x10, ZeroCase::kPci},         // J 0
    {"XVM900-M", kSocket775, "RTM870_580Io", 29, 0x60, ZeroCase::kPcie},        // K at 6: 0
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 30, 0x2A, ZeroCase::kPcie},    // L 0
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 30, 0x90, ZeroCase::kPci},     // P 0
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 11, 0xC0, ZeroCase::kFsb},     // M 0
    {"XA785-G", kSocket940, "ICS9LPRS472Io", 16, 0x80, ZeroCase::kFsb},         // M 0
    {"XQ45-PRO", kSocket775, "ICS9LPRS926Io", 31, 0x38, ZeroCase::kPcie},       // B's 0 unused
};

TEST(ClockChipEdgeCases, ZeroDividersReadZero) {
  for (const ZeroCase& c : kZeroCases) {
    SCOPED_TRACE(std::string(c.className) + " register " + std::to_string(c.reg));
    ChipSession s(Catalog(c.board), c.socket);
    auto gen = s.Create(c.className);
    ASSERT_TRUE(gen->Detect());
    s.Chip().SetReg(c.reg, c.value);
    if (c.runFromRegisters) s.Chip().SetReg(31, s.Chip().Reg(31) | 0x01);
    const double fsb = ValueOf(gen->GetFsb());
    switch (c.clock) {
      case ZeroCase::kFsb: {
        EXPECT_DOUBLE_EQ(fsb, 0.0);
        const auto before = s.Registers();
        EXPECT_FALSE(gen->SetFsb(200.0));
        EXPECT_EQ(s.Registers(), before);
        break;
      }
      case ZeroCase::kPcie:
        if (std::string(c.className) == "ICS9LPRS926Io") {
          EXPECT_DOUBLE_EQ(ValueOf(gen->GetPcieDivider()),
                           0);  // the fixed divider serves the outputs
          EXPECT_DOUBLE_EQ(ValueOf(gen->GetPcieClock(fsb)), 100.0);
        } else {
          EXPECT_DOUBLE_EQ(ValueOf(gen->GetPcieClock(fsb)), 0.0);
          EXPECT_DOUBLE_EQ(s.Chip().GeneratedPcieMHz(), 0.0);
        }
        break;
      case ZeroCase::kPci:
        EXPECT_DOUBLE_EQ(ValueOf(gen->GetPciClock(fsb)), 0.0);
        EXPECT_DOUBLE_EQ(s.Chip().GeneratedPciMHz(), 0.0);
        break;
    }
  }
}

// ---- Watchdog registers

// A timer started between `armedAt` and now that runs for `ms`.
void ExpectTimerOf(double deadline, double armedAt, double ms) {
  EXPECT_GE(deadline, armedAt + ms);
  EXPECT_LE(deadline, os::Clock::NowMs() + ms);
}
// --------------------------------------------------------------------------

struct WatchdogCase {
  const char* board;
  uint8_t socket;
  const char* className;
  int reg;
  uint8_t afterTime, afterOn, afterOff;  // from a register of 0
};
const WatchdogCase kWatchdogCases[] = {
    {"XQ55-GD", kSocket1156, "RTM885N_914Io", 27, 0xF0, 0xFC, 0xF8},
    {"XQ35-ELITE", kSocket775, "RTM875T_529Io", 16, 0xF0, 0xFD, 0xF9},
    {"XA790-FX", kSocket940, "RTM880N_793Io", 9, 0xF0, 0xF4, 0xF0},
    {"XQ965P-S", kSocket775, "RTM862_488Io", 16, 0xF0, 0xF4, 0xF0},
    {"XA780-GD", kSocket940, "ICS9LPRS477BIo", 9, 0x0F, 0x8F, 0x0F},
    {"XQ865PE-NEO", kSocket775, "ICS9LPRS509Io", 9, 0x0F, 0x8F, 0x0F},
};

TEST(ClockChipWatchdog, RegistersAndTimer) {
  for (const WatchdogCase& c : kWatchdogCases) {
    SCOPED_TRACE(c.className);
    ChipSession s(Catalog(c.board), c.socket);
    auto gen = s.Create(c.className);
    ASSERT_TRUE(gen->Detect());
    EXPECT_TRUE(gen->SetWatchdogTime(40));
    EXPECT_EQ(s.Chip().Reg(c.reg), c.afterTime);
    EXPECT_FALSE(s.Chip().WatchdogDeadline());
    const double armedAt = os::Clock::NowMs();
    EXPECT_TRUE(gen->EnableWatchdog(true));
    EXPECT_EQ(s.Chip().Reg(c.reg), c.afterOn);
    ASSERT_TRUE(s.Chip().WatchdogDeadline());
    ExpectTimerOf(*s.Chip().WatchdogDeadline(), armedAt, 15000.0);
    EXPECT_TRUE(gen->EnableWatchdog(false));
    EXPECT_EQ(s.Chip().Reg(c.reg), c.afterOff);
    EXPECT_FALSE(s.Chip().WatchdogDeadline());
  }
}

TEST(ClockChipWatchdog, Ics952906CountsItsTimeIn290msSteps) {
  ChipSession s(Catalog("XC700-ITX"), kSocketC3);
  auto gen = s.Create("ICS952906Io");
  ASSERT_TRUE(gen->Detect());
  s.Chip().SetReg(0, 0xE3);
  s.Chip().SetReg(10, 0x20);
  EXPECT_TRUE(gen->SetWatchdogTime(40));
  EXPECT_EQ(s.Chip().Reg(9), 137);  // 40 000 / 290
  EXPECT_TRUE(gen->SetWatchdogTime(100));
  EXPECT_EQ(s.Chip().Reg(9), 255);  // the byte's largest count, not 344 cut to 8 bits
  EXPECT_TRUE(gen->SetWatchdogTime(40));
  const double armedAt = os::Clock::NowMs();
  EXPECT_TRUE(gen->EnableWatchdog(true));
  EXPECT_EQ(s.Chip().Reg(10), 0x60);
  EXPECT_EQ(s.Chip().Reg(0), 0x03);
  ASSERT_TRUE(s.Chip().WatchdogDeadline());
  ExpectTimerOf(*s.Chip().WatchdogDeadline(), armedAt, 137 * 290.0);
  EXPECT_TRUE(gen->EnableWatchdog(false));
  EXPECT_EQ(s.Chip().Reg(10), 0x00);
  EXPECT_FALSE(s.Chip().WatchdogDeadline());
}

TEST(ClockChipWatchdog, Ati690PartsUseTheSuperIoWatchdog) {
  for (const auto& [board, className] :
       {std::pair{"XA690-GM", "ICS951464_ATI690Io"}, std::pair{"XA480-M", "RTM870_691_ATI690Io"}}) {
    SCOPED_TRACE(className);
    ChipSession s(Catalog(board), kSocket940);
    sim::SuperIoModel& sio = *s.Board().SuperIo();
    auto gen = s.Create(className);
    ASSERT_TRUE(gen->Detect());
    const auto chipBefore = s.Registers();
    EXPECT_TRUE(gen->SetWatchdogTime(400));
    EXPECT_EQ(sio.DeviceRegister(7, 0x73), 0xFF);  // the longest count, not 400 cut to 8 bits
    EXPECT_TRUE(gen->SetWatchdogTime(40));
    EXPECT_EQ(sio.DeviceRegister(7, 0x73), 40);
    EXPECT_EQ(sio.DeviceRegister(7, 0x72) & 0x80, 0x80);  // counted in seconds
    EXPECT_FALSE(sio.Configuring());  // the sequence leaves the configuration mode
    const double armedAt = os::Clock::NowMs();
    EXPECT_TRUE(gen->EnableWatchdog(true));
    EXPECT_EQ(sio.DeviceRegister(7, 0x72) & 0x30, 0x30);
    ASSERT_TRUE(sio.WatchdogDeadline());
    ExpectTimerOf(*sio.WatchdogDeadline(), armedAt, 40 * 1000.0);  // 40 seconds, not minutes
    EXPECT_FALSE(sio.Configuring());
    EXPECT_TRUE(gen->EnableWatchdog(false));
    EXPECT_EQ(sio.DeviceRegister(7, 0x72) & 0x30, 0);
    EXPECT_FALSE(sio.WatchdogDeadline());
    EXPECT_EQ(s.Registers(), chipBefore);  // the clock chip is not touched
  }
}

TEST(ClockChipWatchdog, SuperIoWatchdogCountingSecondsResetsTheBoard) {
  ChipSession s(Catalog("XA690-GM"), kSocket940);
  // Clock the board away from its power-on clock first.
  auto gen = s.Create("ICS951464_ATI690Io");
  ASSERT_TRUE(gen->Detect());
  ASSERT_TRUE(gen->SetFsb(230.0));
  const hw::IOInterface& io = s.Hw().Io();
  sim::SuperIoModel& sio = *s.Board().SuperIo();
  // A wrong key opens nothing.
  for (const uint8_t k : {0x87, 0x01, 0x55, 0x54})
    EXPECT_TRUE(io.WritePortByte(0x2E, k));
  EXPECT_FALSE(sio.Configuring());
  for (const uint8_t k : {0x87, 0x01, 0x55, 0x55})
    EXPECT_TRUE(io.WritePortByte(0x2E, k));
  ASSERT_TRUE(sio.Configuring());
  EXPECT_EQ(ValueOf(io.ReadIndexed(0x2E, 0x2F, 0x20)), 0x87);
  EXPECT_TRUE(io.WriteIndexed(0x2E, 0x2F, 0x07, 0x07));
  EXPECT_TRUE(io.WriteIndexed(0x2E, 0x2F, 0x73, 3));
  EXPECT_TRUE(io.WriteIndexed(0x2E, 0x2F, 0x72, 0x90));  // seconds, one reset output
  EXPECT_TRUE(io.WriteIndexed(0x2E, 0x2F, 0x02, 0x02));
  EXPECT_FALSE(sio.Configuring());
  ASSERT_TRUE(sio.WatchdogDeadline());
  EXPECT_EQ(s.Board().Resets(), 0);
  os::Clock::Sleep(3500);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 200.0);
  EXPECT_EQ(s.Board().Resets(), 1);
  EXPECT_FALSE(sio.WatchdogDeadline());
}

// The decimal parts and the RTM862 arm the watchdog around the PLL write and leave it as they
// found it: a guard the caller armed stays armed, and none is left running unasked.
TEST(ClockChipWatchdog, ProgrammingLeavesTheWatchdogAsItWas) {
  const struct {
    const char* board;
    uint8_t socket;
    const char* className;
    bool superIoWatchdog;  // the chip's watchdog is the Super I/O's (the ATI 690 members)
  } kChips[] = {{"XQ945P-NEO", kSocket775, "RTM866_480Io", false},
                {"XVM890-A", kSocket775, "RTM866_522Io", false},
                {"XVM900-M", kSocket775, "RTM870_580Io", false},
                {"XQ965P-S", kSocket775, "RTM862_488Io", false},
                {"XA480-M", kSocket940, "RTM870_691_ATI690Io", true}};
  for (const auto& c : kChips) {
    SCOPED_TRACE(c.className);
    ChipSession s(Catalog(c.board), c.socket);
    auto deadline = [&] {
      return c.superIoWatchdog ? s.Board().SuperIo()->WatchdogDeadline()
                               : s.Chip().WatchdogDeadline();
    };
    auto gen = s.Create(c.className);
    ASSERT_TRUE(gen->Detect());
    ASSERT_TRUE(gen->SetFsb(210.0));
    EXPECT_FALSE(deadline());
    EXPECT_TRUE(gen->SetWatchdogTime(40));
    EXPECT_TRUE(gen->EnableWatchdog(true));
    const auto armed = deadline();
    ASSERT_TRUE(armed);
    ASSERT_TRUE(gen->SetFsb(220.0));
    EXPECT_EQ(deadline(), armed);  // still armed, and not restarted
  }
}

// ---- Word framing of the RTM parts across the SMBus hosts ---------------------------------------

// The RTM parts frame a register command with a count byte: a word read returns the count and
// then the register, a word write's second byte is the value. Hosts whose word transfer takes
// the second byte (ICH6 on, VIA 8237 family, SB600) reach the registers; the ICH2-5 hosts take
// the count for the register and send the value where the count goes, the VIA 8233A and 8235
// hosts move words as byte data, and the nVidia and SiS hosts have no such transfer.
TEST(RtmWordFraming, WhichHostsReachTheRegisters) {
  const std::map<uint16_t, bool> kWorks{
      {101, false}, {102, false}, {103, false}, {104, true},  {105, true},  {106, true},
      {107, true},  {108, true},  {109, true},  {301, false}, {302, false}, {303, true},
      {304, true},  {305, true},  {501, false}, {503, false}, {909, false}, {910, false},
      {911, false}, {912, false}, {1102, true}};
  for (const hw::SouthBridgeRow& host : hw::SouthBridges()) {
    if (!host.Supported()) continue;
    SCOPED_TRACE(host.className);
    const uint16_t code = hw::CodeNumber(host.code);
    ASSERT_TRUE(kWorks.contains(code));
    sim::BoardDef def = testsupport::BoardWithHostType(code);
    def.clockGen = {.kind = sim::ClockChipKind::kRtm866_480, .frequencySelect = 2};
    testsupport::SimBoardFixture board(def);
    ASSERT_NE(board.Hw().Smbus(), nullptr);
    const hw::SmbusClient chip(*board.Hw().Smbus(), hw::FromWriteAddress(clocks::kClockGenAddress));
    const hw::Result<uint8_t> id = chip.ReadWordRegister(0x80 + 7);
    EXPECT_EQ(id && *id == 0x1E, kWorks.at(code)) << "read " << int{id.value_or(0)};
    (void)chip.WriteWordRegister(0x80 + 23, 0x5A);
    EXPECT_EQ(board.Board().ClockChip()->Reg(23) == 0x5A, kWorks.at(code));
  }
}

}  // namespace
