// The Super I/O hardware monitors: every model found on its own chip (and only there, with its
// enabling key), its readings against what the simulated board's sensors and rails carry, the
// register conversions at their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "monitor/hw_monitor.h"
#include "os/clock.h"
#include "platform/detection.h"
#include "sim/sim_driver.h"
#include "support/fixtures.h"

namespace {

using testsupport::TempDir;
using testsupport::ValueOf;

constexpr const char* kMonitorSection = "MONTEST";

// A model, the chip it belongs on, the board's ADC wiring that matches the model's dividers, and
// the board key that enables it.
struct Case {
  const char* className;
  const sim::SuperIoChip* chip;
  const sim::AdcWiring* adc;
  const char* key;
};

// ITE boards that read the memory and termination rails through the negative-rail networks.
constexpr sim::AdcWiring kNegativeNetworksAdc{
    sim::Direct(sim::Rail::kVcore),
    sim::Direct(sim::Rail::kVchip),
    sim::Direct(sim::Rail::kV3_3),
    sim::Divided(sim::Rail::kV5, 68, 100),
    sim::Divided(sim::Rail::kV12, 30, 10),
    sim::NegativeDivided(sim::Rail::kVneg12, 232, 56),
    sim::NegativeDivided(sim::Rail::kVneg5, 121, 56),
    sim::Divided(sim::Rail::kV5sb, 68, 100),
    sim::Direct(sim::Rail::kVbat),
};

const Case kCases[] = {
    {"IT8720FIo", &sim::kIt8720f, &sim::kIteMemoryFsbAdc, nullptr},
    {"F71887FIo", &sim::kF71887f, &sim::kFintekAdc, nullptr},
    {"IT8718FTable2Io", &sim::kIt8718f, &sim::kIteMemoryFsbAdc, "IT8718Table2"},
    {"IT8712FTable2Io", &sim::kIt8712f, &sim::kIteMemoryFsbDividedAdc, "IT8712Table2"},
    {"IT8712FIo", &sim::kIt8712f, &kNegativeNetworksAdc, nullptr},
    {"IT8716FTable2Io", &sim::kIt8716f, &sim::kIteMemoryFsbAdc, "IT8716Table2"},
    {"IT8716FIo", &sim::kIt8716f, &kNegativeNetworksAdc, "IT8716Table1"},
    {"IT8726FIo", &sim::kIt8726f, &kNegativeNetworksAdc, "IT8726Table1"},
    {"IT8718FIo", &sim::kIt8718f, &kNegativeNetworksAdc, nullptr},
    {"IT8705FIo", &sim::kIt8705f, &kNegativeNetworksAdc, nullptr},
    {"IT8705F_GXSIo", &sim::kIt8705fGxs, &kNegativeNetworksAdc, nullptr},
    {"IT8722FIo", &sim::kIt8722f, &kNegativeNetworksAdc, "IT8722Table1"},
};

// Passes every request on to the board, except reads of chosen environment-controller
// registers, which answer the values the test sets.
class RegisterOverride final : public hw::PortIoDriver {
 public:
  explicit RegisterOverride(hw::PortIoDriver& inner) : inner_(inner) {}
  void Set(uint8_t reg, uint8_t value) {
    const std::lock_guard lock(mutex_);
    values_[reg] = value;
  }
  bool Control(uint32_t code, std::span<uint8_t> b) override {
    using namespace hw::layout;
    if (code == hw::kIoctlReadIndexed &&
        hw::GetU32(b, kIndexedIndexPort) == sim::kDefaultEnvironmentBase + 5) {
      const std::lock_guard lock(mutex_);
      const auto it = values_.find(static_cast<uint8_t>(hw::GetU32(b, kIndexedRegister)));
      if (it != values_.end()) {
        hw::PutU32(b, kIndexedValue, it->second);
        return true;
      }
    }
    return inner_.Control(code, b);
  }
  std::string Describe() const override { return inner_.Describe(); }
  os::CpuSource* Processor() override { return inner_.Processor(); }
  // An operating-system driver that claimed `port`, as the Linux back end reads it.
  std::optional<std::string> IoPortClaim(uint16_t port) const override {
    return port == claimedPort ? std::optional<std::string>(claimant) : std::nullopt;
  }
  uint16_t claimedPort = 0;
  std::string claimant;

 private:
  hw::PortIoDriver& inner_;
  std::mutex mutex_;
  std::map<uint8_t, uint8_t> values_;
};

class HwMonitor : public ::testing::Test {
 protected:
  // A board carrying `c`'s chip, wired as `c` expects; `key` says whether the board section
  // enables the model.
  void Open(const Case& c, bool key = true, const char* boardSection = kMonitorSection) {
    def_ = sim::ReferenceBoard();
    def_.superIo = {.chip = c.chip, .environment = {.adc = *c.adc}};
    sim_ = std::make_unique<sim::SimDriver>(def_, dir_.File("state.json"));
    override_ = std::make_unique<RegisterOverride>(*sim_);
    hw_ = std::make_unique<hw::HardwareContext>(*override_);
    std::string ini = std::string("[") + boardSection + "]\n";
    if (c.key && key) ini += std::string(c.key) + "=1\n";
    testsupport::WriteText(dir_.File("QXPanel.ini"), ini);
    machine_ = std::make_unique<machine::MachineState>(dir_.File("QXPanel.ini"));
    machine_->BoardSection = boardSection;
    monitor_ = monitor::CreateHwMonitor(c.className, *machine_, *hw_);
    ASSERT_NE(monitor_, nullptr);
  }
  // The class detection keeps on this board.
  std::string Detected() {
    const auto found = platform::DetectFirst<monitor::ISAHwMonitorIo>(
        platform::HwMonitorCandidates(), *machine_, *hw_, monitor::CreateHwMonitor);
    return found ? found->ClassName() : "";
  }
  sim::EnvironmentController& Sensors() { return sim_->GetBoard().SuperIo()->Environment(); }

  TempDir dir_;
  sim::BoardDef def_;
  std::unique_ptr<sim::SimDriver> sim_;
  std::unique_ptr<RegisterOverride> override_;
  std::unique_ptr<hw::HardwareContext> hw_;
  std::unique_ptr<machine::MachineState> machine_;
  std::unique_ptr<monitor::ISAHwMonitorIo> monitor_;
};

TEST_F(HwMonitor, EveryModelIsFoundOnItsChipInTheDetectionOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.className);
    Open(c);
    EXPECT_TRUE(monitor_->Detect());
    EXPECT_EQ(monitor_->IndexPort(), sim::kDefaultEnvironmentBase + 5);
    EXPECT_EQ(monitor_->DataPort(), sim::kDefaultEnvironmentBase + 6);
    EXPECT_EQ(Detected(), c.className);
    EXPECT_FALSE(sim_->GetBoard().SuperIo()->Configuring());
    if (c.key) {
      Open(c, /*key=*/false);
      EXPECT_FALSE(monitor_->Detect()) << "without " << c.key;
    }
  }
  // A chip of another model is not taken.
  Open(kCases[0]);  // IT8720F
  EXPECT_FALSE(monitor::CreateHwMonitor("IT8718FIo", *machine_, *hw_)->Detect());
  EXPECT_FALSE(monitor::CreateHwMonitor("F71887FIo", *machine_, *hw_)->Detect());
}

TEST_F(HwMonitor, TheKeyedVariantsOfOneChip) {
  // An IT8718F goes to its Table2 model only with the key; an IT8716F needs one of its keys.
  Open(kCases[2], /*key=*/false);
  EXPECT_EQ(Detected(), "IT8718FIo");
  Open(kCases[2]);
  EXPECT_EQ(Detected(), "IT8718FTable2Io");
  Open(kCases[5], /*key=*/false);
  EXPECT_EQ(Detected(), "");
}

TEST_F(HwMonitor, ReadingsFollowTheBoardsSensorsAndRails) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.className);
    Open(c);
    ASSERT_TRUE(monitor_->Detect());
    sim::Board& board = sim_->GetBoard();
    const double now = os::Clock::NowMs();
    const double lsb = monitor_->Row().adcLsb;
    for (int n = 1; n <= monitor::kVoltageInputs; ++n) {
      SCOPED_TRACE(n);
      // The program reads input n at its register; the board wires a rail there.
      static constexpr uint8_t kIte[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x28, 0x27};
      static constexpr uint8_t kFintek[] = {0x21, 0x22, 0x20, 0x23, 0x24, 0x25, 0x26, 0x28, 0x27};
      const bool fintek = c.chip == &sim::kF71887f;
      const sim::AdcInput& in = (*c.adc)[(fintek ? kFintek : kIte)[n - 1] - 0x20];
      if (!in.wired) continue;
      const double rail = board.SupplyRails().Volts(in.rail, now);
      const monitor::Divider d = monitor_->InputDivider(n);
      const double scale = d.bottom ? double(d.top + d.bottom) / d.bottom : 1.0;
      const bool halved = fintek && (n == 3 || n == 8 || n == 9);
      const double step = lsb * scale * (halved ? 2 : 1);
      EXPECT_NEAR(ValueOf(monitor_->ReadVolt(n)), rail, step / 2 + 0.001);
    }
    for (int n = 1; n <= monitor::kTemperatures; ++n) {
      const double t = Sensors().Temperature(static_cast<size_t>(n - 1));
      EXPECT_NEAR(ValueOf(monitor_->ReadTemp(n)), t <= 20 ? 22.0 : std::floor(t), 1.0) << n;
    }
    for (int n = 1; n <= monitor::kFans; ++n) {
      const double rpm = Sensors().FanRpm(static_cast<size_t>(n - 1));
      // A count is an integer: the reading is within a count's worth of RPM.
      EXPECT_NEAR(ValueOf(monitor_->ReadFan(n)), rpm, rpm * rpm / 1350000.0 * 8 + 2) << n;
    }
  }
}

TEST_F(HwMonitor, TemperatureBytes) {
  Open(kCases[8]);  // IT8718FIo
  ASSERT_TRUE(monitor_->Detect());
  struct T {
    uint8_t raw;
    double degrees;
  };
  for (const T t : {T{0x14, 22.0}, T{0xF0, 22.0}, T{0x80, 22.0}, T{0x2D, 45.0}, T{0x15, 21.0}}) {
    override_->Set(0x29, t.raw);
    EXPECT_EQ(ValueOf(monitor_->ReadTemp(1)), t.degrees) << int(t.raw);
  }
}

TEST_F(HwMonitor, FanCounts) {
  struct F {
    const char* className;
    int fan;
    std::map<uint8_t, uint8_t> regs;
    int32_t rpm;
  };
  const F cases[] = {
      // 8-bit mode of a switchable counter: 1350000 / 64 / 2.
      {"IT8712FIo", 1, {{0x0C, 0x00}, {0x0D, 0x40}, {0x0B, 0x01}}, 10546},
      {"IT8712FIo", 1, {{0x0C, 0x00}, {0x0D, 0xFF}, {0x0B, 0x01}}, 0},
      {"IT8712FIo", 1, {{0x0C, 0x00}, {0x0D, 0x00}, {0x0B, 0x01}}, 0},
      // 16-bit mode of the same counter, fan 2 with divisor 2^(bits 5-3).
      {"IT8712FIo", 2, {{0x0C, 0x02}, {0x0E, 0x80}, {0x19, 0x02}, {0x0B, 0x08}}, 1054},
      {"IT8712FIo", 2, {{0x0C, 0x02}, {0x0E, 0xFF}, {0x19, 0xFF}, {0x0B, 0x08}}, 0},
      // Fan 3's divisor is 8 with bit 6 set, else 2.
      {"IT8705FIo", 3, {{0x0F, 0x64}, {0x0B, 0x40}}, 1687},
      {"IT8705FIo", 3, {{0x0F, 0x64}, {0x0B, 0x00}}, 6750},
      // The IT8718F divides all three fans by 2^(bits 2-0).
      {"IT8718FIo", 3, {{0x0F, 0x00}, {0x1A, 0x01}, {0x0B, 0x02}}, 1318},
      // The IT8720F counts without divisor: 675000 / 640.
      {"IT8720FIo", 1, {{0x0D, 0x80}, {0x18, 0x02}}, 1054},
      {"IT8720FIo", 1, {{0x0D, 0xFF}, {0x18, 0xFF}}, 0},
      // Fintek: 1500000 / count, with 0 and 0x0FFF meaning no signal.
      {"F71887FIo", 2, {{0xB0, 0x02}, {0xB1, 0x71}}, 2400},
      {"F71887FIo", 2, {{0xB0, 0x0F}, {0xB1, 0xFF}}, 0},
      {"F71887FIo", 2, {{0xB0, 0x00}, {0xB1, 0x00}}, 0},
  };
  for (const F& f : cases) {
    SCOPED_TRACE(std::string(f.className) + " fan " + std::to_string(f.fan));
    for (const Case& c : kCases)
      if (std::string(c.className) == f.className) Open(c);
    ASSERT_TRUE(monitor_->Detect());
    for (const auto& [reg, value] : f.regs)
      override_->Set(reg, value);
    EXPECT_EQ(ValueOf(monitor_->ReadFan(f.fan)), f.rpm);
  }
}

TEST_F(HwMonitor, VoltageConversions) {
  Open(kCases[4]);  // IT8712FIo: inputs 6 and 7 are negative rails
  ASSERT_TRUE(monitor_->Detect());
  override_->Set(0x25, 0x3C);
  EXPECT_DOUBLE_EQ(ValueOf(monitor_->ReadVolt(6)), -12.032);
  override_->Set(0x25, 0xD0);
  EXPECT_DOUBLE_EQ(ValueOf(monitor_->ReadVolt(6)), 0.146);
  override_->Set(0x23, 0xBC);  // +5 V input through 68/100: 188 x 0.016 x 1.68
  EXPECT_DOUBLE_EQ(ValueOf(monitor_->ReadVolt(4)), 5.053);
  override_->Set(0x28, 0xBE);  // input 8 is register 0x28 (VBAT), read directly
  EXPECT_DOUBLE_EQ(ValueOf(monitor_->ReadVolt(8)), 3.04);

  Open(kCases[3]);  // IT8712FTable2Io: the same dividers read as plain dividers
  ASSERT_TRUE(monitor_->Detect());
  override_->Set(0x25, 0x3C);
  EXPECT_DOUBLE_EQ(ValueOf(monitor_->ReadVolt(6)), 4.937);

  Open(kCases[1]);  // F71887F: 8 mV, and input 3 (+3.3 V at 0x20) halved inside the chip
  ASSERT_TRUE(monitor_->Detect());
  override_->Set(0x20, 0xCE);
  EXPECT_DOUBLE_EQ(ValueOf(monitor_->ReadVolt(3)), 3.296);
  override_->Set(0x24, 0x97);  // +12 V through 200/20
  EXPECT_DOUBLE_EQ(ValueOf(monitor_->ReadVolt(5)), 13.288);
}

TEST_F(HwMonitor, Input3FollowsTheBoardsDivider) {
  for (const char* board : {"ZPH", "YRKT", kMonitorSection}) {
    SCOPED_TRACE(board);
    Open(kCases[8], true, board);  // IT8718FIo
    EXPECT_EQ(monitor_->InputDivider(3).top, std::string(board) == kMonitorSection ? 0 : 10);
  }
  Open(kCases[2], true, "ZPH");  // IT8718FTable2Io keeps a direct input 3
  EXPECT_EQ(monitor_->InputDivider(3).top, 0);
}

TEST_F(HwMonitor, NothingIsReadBeforeDetectionOrWithoutADivider) {
  Open(kCases[8]);
  EXPECT_FALSE(monitor_->ReadVolt(1));  // no ports yet
  ASSERT_TRUE(monitor_->Detect());
  EXPECT_FALSE(monitor_->ReadVolt(0));
  EXPECT_FALSE(monitor_->ReadVolt(10));
  EXPECT_FALSE(monitor_->ReadFan(4));
  EXPECT_FALSE(monitor_->ReadTemp(0));
}

TEST_F(HwMonitor, AControllerAKernelDriverClaimedIsLeftAlone) {
  Open(kCases[8]);  // IT8718FIo
  override_->claimedPort = sim::kDefaultEnvironmentBase + 5;
  override_->claimant = "it87";
  EXPECT_FALSE(monitor_->Detect());
  ASSERT_EQ(hw_->LeftAlone().size(), 1u);
  EXPECT_EQ(hw_->LeftAlone()[0],
            "the operating system's it87 driver drives the IT8718F hardware monitor at 0x0290; "
            "velotune leaves it alone and measures no voltage (unload the driver to let velotune "
            "read it)");
  EXPECT_FALSE(sim_->GetBoard().SuperIo()->Configuring());
  override_->claimedPort = 0;
  EXPECT_TRUE(monitor_->Detect());
}

TEST(HwMonitorSensors, FifteenSensorsInTheirOrder) {
  const auto sensors = monitor::Sensors();
  ASSERT_EQ(sensors.size(), 15u);
  EXPECT_STREQ(sensors[0].captionKey, "TempSensor1Label");
  EXPECT_STREQ(sensors[9].captionKey, "V12Label");
  EXPECT_EQ(sensors[9].input, 5);
  EXPECT_STREQ(sensors[10].captionKey, "V5Label");
  EXPECT_EQ(sensors[10].input, 4);
  EXPECT_STREQ(sensors[14].captionKey, "VN5Label");
  EXPECT_EQ(sensors[14].input, 7);
}

}  // namespace
