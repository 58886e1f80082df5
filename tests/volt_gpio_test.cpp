// Voltages set through Super I/O GPIO pins: each board wiring's detection, its order of pin
// patterns from the default up and back, the bits it does not own, the nominal tables and the
// monitor read-backs with their settle times, and the exit from configuration mode when a
// read fails. The pins are checked in the simulated chip's registers, not through the class.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "os/clock.h"
#include "sim/sim_driver.h"
#include "support/faulty_driver.h"
#include "support/fixtures.h"
#include "volt/voltage.h"

namespace {

using testsupport::TempDir;
using testsupport::ValueOf;
using volt::Role;

// Logical device whose registers Register() reads; KeepsThePinsItDoesNotOwn selects it by writing
// it to index 0x07.
constexpr uint8_t kGpioDevice = 0x07;
// Register() treats this value as an I/O port, not a device register. It cannot clash with a
// register number, which fits in eight bits.
constexpr uint16_t kPort801 = 0x801;
// Open writes this section into the settings file and also sets it as BoardSection, so the
// wiring's key is looked up there.
constexpr const char* kGpioSection = "GPIOTEST";

// A field of the pins as the board wires it: register, high and low bit; for levels that span
// two registers the second group holds the level bits from `levelShift` on.
struct Group {
  // levelShift example, ITE8718_MEM_Voltage_9Io: 0xB0 bit 6 becomes level bit 0, and 0xB1 bits 1-0
  // shift by 1 into level bits 2-1.
  uint16_t reg;
  int high, low, levelShift;
};
// One row per wiring class: how its pins form a level, its order of levels, and the voltage each
// step should read.
struct Wiring {
  const char* className;
  Role role;
  const char* key;
  // Open turns -1 into socket 0. Only wirings with a fixed socket get the wrong-socket detection
  // check.
  int socket;  // -1: any
  std::vector<Group> groups;
  // For {0, 2, 1, 3}, pattern 2 is one step above the default and pattern 3 is the highest.
  std::vector<int> up;        // patterns from the default to the highest voltage
  // Indexed like `up`: table[i] is the expected reading after i steps up.
  std::vector<double> table;  // nominal volts in up order; empty: measured by the monitor
};

// Built once as a function-local static; Find returns references into it that stay valid for the
// whole run.
const std::vector<Wiring>& Wirings() {
  static const std::vector<Wiring> w = {
      {"ITE8718_CPU_Voltage_2Io",
       Role::kCpu,
       "ITE8718_CPU_GP2223Table2",
       -1,
       {{0xB1, 3, 2, 0}},
       {0, 2, 1, 3},
       {}},
      {"ITE8718_CPU_Voltage_1Io",
       Role::kCpu,
       "ITE8718_CPU_GP3233Table1",
       3,
       {{0xB2, 3, 2, 0}},
       {0, 2, 1, 3},
       {}},
      {"ITE8712_CPU_Voltage_1Io",
       Role::kCpu,
       "ITE8712_CPU_GP2627Table1",
       6,
       {{0xB1, 7, 6, 0}},
       {3, 1, 2, 0},
       {1.1, 1.2, 1.3, 1.4}},
      {"ITE8716_CPU_Voltage_2Io",
       Role::kCpu,
       "ITE8716_CPU_GP2021Table2",
       3,
       {{0xB1, 1, 0, 0}},
       {3, 2, 1, 0},
       {1.35, 1.39, 1.43, 1.48}},
      {"ITE8716_CPU_Voltage_1Io",
       Role::kCpu,
       "ITE8716_CPU_GP2021Table1",
       3,
       {{0xB1, 1, 0, 0}},
       {0, 1, 2, 3},
       {}},
      {"ITE8718_MEM_Voltage_10Io",
       Role::kMemory,
       "ITE8718_MEM_GP202122Table10",
       -1,
       {{0xB1, 2, 0, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {}},
      {"ITE8718_MEM_Voltage_9Io",
       Role::kMemory,
       "ITE8718_MEM_GP162021Table9",
       -1,
       {{0xB0, 6, 6, 0}, {0xB1, 1, 0, 1}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {}},
      {"ITE8718_MEM_Voltage_8Io",
       Role::kMemory,
       "ITE8718_MEM_GP462021Table8",
       -1,
       {{0xB3, 6, 6, 0}, {0xB1, 1, 0, 1}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {}},
      {"ITE8718_MEM_Voltage_7Io",
       Role::kMemory,
       "ITE8718_MEM_GP202122Table7",
       3,
       {{0xB1, 2, 0, 0}},
       {0, 1, 2, 4, 3, 5, 6, 7},
       {1.95, 2.05, 2.14, 2.21, 2.24, 2.30, 2.40, 2.50}},
      {"ITE8718_MEM_Voltage_6Io",
       Role::kMemory,
       "ITE8718_MEM_GP202122Table6",
       0,
       {{0xB1, 2, 0, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {1.956, 2.055, 2.153, 2.251, 2.359, 2.457, 2.555, 2.653}},
      {"ITE8718_MEM_Voltage_5Io",
       Role::kMemory,
       "ITE8718_MEM_GP202122Table5",
       3,
       {{0xB1, 2, 0, 0}},
       {7, 6, 5, 3, 4, 2, 1, 0},
       {1.90, 2.00, 2.10, 2.15, 2.20, 2.25, 2.35, 2.45}},
      {"ITE8718_MEM_GP212223_Table4Io",
       Role::kMemory,
       "ITE8718_MEM_GPIO212223Table4",
       -1,
       {{0xB1, 3, 1, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {1.9, 2.0, 2.1, 2.2, 2.3, 2.4, 2.5, 2.6}},
      {"ITE8718_MEM_GP212223_Table3Io",
       Role::kMemory,
       "ITE8718_MEM_GPIO212223Table3",
       -1,
       {{0xB9, 3, 1, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {1.8, 1.9, 2.0, 2.1, 2.2, 2.3, 2.4, 2.5}},
      {"ITE8718_MEM_GP2021_IOspace801Io",
       Role::kMemory,
       "ITE8718_MEM_GP2021Io801",
       0,
       {{kPort801, 3, 2, 0}},
       {3, 2, 1, 0},
       {1.8, 1.9, 2.0, 2.1}},
      {"ITE8718_MEM_Voltage_2Io",
       Role::kMemory,
       "ITE8718_MEM_GP252627Table2",
       0,
       {{0xB1, 7, 5, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {1.58, 1.62, 1.67, 1.72, 1.78, 1.82, 1.87, 1.92}},
      {"ITE8718_MEM_Voltage_1Io",
       Role::kMemory,
       "ITE8718_MEM_GP212223Table1",
       0,
       {{0xB1, 3, 1, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {2.0, 2.1, 2.2, 2.3, 2.4, 2.5, 2.6, 2.7}},
      {"ITE8716_MEM_Voltage_6Io",
       Role::kMemory,
       "ITE8716_MEM_GP262730Table6",
       3,
       {{0xB1, 7, 6, 0}, {0xB2, 0, 0, 2}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {}},
      {"ITE8716_MEM_Voltage_5Io",
       Role::kMemory,
       "ITE8716_MEM_GP252627Table5",
       3,
       {{0xB1, 7, 5, 0}},
       {7, 6, 5, 4, 3, 2, 1, 0},
       {1.956, 2.055, 2.153, 2.251, 2.359, 2.457, 2.555, 2.653}},
      {"ITE8716_MEM_Voltage_4Io",
       Role::kMemory,
       "ITE8716_MEM_GP252627Table4",
       3,
       {{0xB1, 7, 5, 0}},
       {7, 6, 5, 4, 3, 2, 1, 0},
       {1.944, 2.000, 2.045, 2.101, 2.162, 2.218, 2.264, 2.319}},
      {"ITE8716_MEM_Voltage_3Io",
       Role::kMemory,
       "ITE8716_MEM_GP252627Table3",
       3,
       {{0xB1, 7, 5, 0}},
       {7, 6, 5, 4, 3, 2, 1, 0},
       {1.95, 2.00, 2.05, 2.10, 2.15, 2.20, 2.25, 2.30}},
      {"ITE8716_MEM_Voltage_2Io",
       Role::kMemory,
       "ITE8716_MEM_GP2627Table2",
       3,
       {{0xB1, 7, 6, 0}},
       {0, 1, 2, 3},
       {1.95, 2.05, 2.15, 2.25}},
      {"ITE8716_MEM_Voltage_1Io",
       Role::kMemory,
       "ITE8716_MEM_GP2627Table1",
       3,
       {{0xB1, 7, 6, 0}},
       {0, 1, 2, 3},
       {1.95, 2.00, 2.05, 2.10}},
      {"ITE8712_MEM_Voltage_1Io",
       Role::kMemory,
       "ITE8712GPIO07Table1",
       -1,
       {{0xB9, 3, 1, 0}},
       {0, 1, 2, 3},
       {1.8, 1.9, 2.0, 2.1}},
      {"ITE8712_MEM_Voltage_4_GP212223Io",
       Role::kMemory,
       "ITE8712GPIO07Table4GPIO212223",
       -1,
       {{0xB9, 3, 1, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {1.8, 1.9, 2.0, 2.1, 2.2, 2.3, 2.4, 2.5}},
      {"ITE8712_MEM_Voltage_3Io",
       Role::kMemory,
       "ITE8712GPIO07Table3",
       -1,
       {{0xB1, 3, 1, 0}},
       {7, 6, 5, 4, 3, 2, 1, 0},
       {1.9, 2.0, 2.1, 2.2, 2.3, 2.4, 2.5, 2.6}},
      {"ITE8712_MEM_Voltage_2Io",
       Role::kMemory,
       "ITE8712GPIO07Table2",
       -1,
       {{0xB9, 3, 1, 0}},
       {0, 1, 2, 3},
       {1.85, 1.95, 2.05, 2.15}},
      {"ITE8718_CHIP_Voltage_9Io",
       Role::kChip,
       "ITE8718_CHIP_GP2726Table9",
       -1,
       {{0xB1, 7, 6, 0}},
       {0, 1, 2, 3},
       {}},
      {"ITE8718_CHIP_Voltage_8Io",
       Role::kChip,
       "ITE8718_CHIP_GP2425Table8",
       -1,
       {{0xB1, 5, 4, 0}},
       {0, 2, 1, 3},
       {}},
      {"ITE8718_CHIP_Voltage_7Io",
       Role::kChip,
       "ITE8718_CHIP_GP2324Table7",
       -1,
       {{0xB1, 4, 3, 0}},
       {0, 1, 2, 3},
       {}},
      {"ITE8718_CHIP_Voltage_6Io",
       Role::kChip,
       "ITE8718_CHIP_GP2627Table6",
       -1,
       {{0xB1, 7, 6, 0}},
       {0, 2, 1, 3},
       {}},
      {"ITE8718_CHIP_Voltage_5Io",
       Role::kChip,
       "ITE8718_CHIP_GP2324Table5",
       3,
       {{0xB1, 4, 3, 0}},
       {0, 1, 2, 3},
       {1.14, 1.17, 1.22, 1.26}},
      {"ITE8718_CHIP_Voltage_4Io",
       Role::kChip,
       "ITE8718_CHIP_GP2324Table4",
       0,
       {{0xB1, 4, 3, 0}},
       {0, 1, 2, 3},
       {1.36, 1.398, 1.434, 1.472}},
      {"ITE8718_CHIP_Voltage_3Io",
       Role::kChip,
       "ITE8718_CHIP_GP2324Table3",
       3,
       {{0xB1, 4, 3, 0}},
       {3, 2, 1, 0},
       {1.21, 1.25, 1.29, 1.33}},
      {"ITE8718_CHIP_Voltage_2Io",
       Role::kChip,
       "ITE8718_CHIP_GP2223Table2",
       0,
       {{0xB1, 3, 2, 0}},
       {0, 1, 2, 3},
       {1.3, 1.4, 1.5, 1.6}},
      {"ITE8718_CHIP_Voltage_1Io",
       Role::kChip,
       "ITE8718_CHIP_GP2425Table1",
       0,
       {{0xB1, 5, 4, 0}},
       {0, 1, 2, 3},
       {1.3, 1.4, 1.5, 1.6}},
      {"ITE8716_CHIP_Voltage_4Io",
       Role::kChip,
       "ITE8716_CHIP_GP2425Table4",
       3,
       {{0xB1, 5, 4, 0}},
       {0, 1, 2, 3},
       {}},
      {"ITE8716_CHIP_Voltage_3Io",
       Role::kChip,
       "ITE8716_CHIP_GP2021Table3",
       3,
       {{0xB1, 1, 0, 0}},
       {3, 2, 1, 0},
       {1.24, 1.278, 1.32, 1.358}},
      {"ITE8716_CHIP_Voltage_2Io",
       Role::kChip,
       "ITE8716_CHIP_GP2021Table2",
       3,
       {{0xB1, 1, 0, 0}},
       {3, 2, 1, 0},
       {1.24, 1.278, 1.32, 1.358}},
      {"ITE8716_CHIP_Voltage_1Io",
       Role::kChip,
       "ITE8716_CHIP_GP2324Table1",
       3,
       {{0xB1, 4, 3, 0}},
       {3, 2, 1, 0},
       {1.24, 1.27, 1.32, 1.36}},
      {"ITE8718_FSB_Voltage_5Io",
       Role::kFsb,
       "ITE8718_FSB_GP2627Table5",
       -1,
       {{0xB1, 7, 6, 0}},
       {0, 2, 1, 3},
       {}},
      {"ITE8718_FSB_Voltage_4Io",
       Role::kFsb,
       "ITE8718_FSB_GP3031Table4",
       -1,
       {{0xB2, 1, 0, 0}},
       {0, 2, 1, 3},
       {}},
      {"ITE8718_FSB_Voltage_3Io",
       Role::kFsb,
       "ITE8718_FSB_GP252627Table3",
       -1,
       {{0xB1, 7, 5, 0}},
       {0, 4, 2, 6, 1, 5, 3, 7},
       {}},
      {"ITE8718_FSB_Voltage_2Io",
       Role::kFsb,
       "ITE8718_FSB_GP162021Table2",
       -1,
       {{0xB0, 6, 6, 0}, {0xB1, 1, 0, 1}},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {}},
      {"ITE8718_FSB_Voltage_1Io",
       Role::kFsb,
       "ITE8718_FSB_GP2425Table1",
       -1,
       {{0xB1, 5, 4, 0}},
       {0, 2, 1, 3},
       {}},
      {"ITE8716_FSB_Voltage_1Io",
       Role::kFsb,
       "ITE8716_FSB_GP2324Table1",
       -1,
       {{0xB1, 3, 2, 0}},
       {0, 1, 2, 3},
       {}},
  };
  return w;
}

// A meter that reports a fixed value and when it was asked.
class FixedMeter final : public volt::VoltMeter {
 public:
  // Records which input was read and when, so tests can check the monitor input and the settle
  // wait. Measured wirings expect 1.234.
  hw::Result<double> ReadVolt(int input) override {
    lastInput = input;
    askedAtMs = os::Clock::NowMs();
    return 1.234;
  }
  int lastInput = 0;
  double askedAtMs = 0;
};

// A board with an ITE Super I/O chip, a settings file with one section that enables the wiring
// under test, and the machine state the voltage objects read.
class GpioVoltage : public ::testing::Test {
 protected:
  // Rebuilds the simulator, driver, hardware context, settings file and voltage object on each
  // call, so every wiring starts from the board's power-on registers. sim_ is taken before
  // ownership moves into FaultyDriver, so register checks bypass the injected faults.
  void Open(const Wiring& w, bool enabled = true, int socket = -2) {
    auto sim = std::make_unique<sim::SimDriver>(Board(), dir_.File("state.json"));
    sim_ = sim.get();
    driver_ = std::make_unique<testsupport::FaultyDriver>(std::move(sim));
    hw_ = std::make_unique<hw::HardwareContext>(*driver_);
    // A single key under kGpioSection, set to 1 or 0, decides whether the class detects on this
    // board.
    testsupport::WriteText(dir_.File("QXPanel.ini"), std::string("[") + kGpioSection + "]\n" + w.key +
                                                         "=" + (enabled ? "1" : "0") + "\n");
    machine_ = std::make_unique<machine::MachineState>(dir_.File("QXPanel.ini"));
    machine_->BoardSection = kGpioSection;
    // With socket left at -2, the wiring's own socket is used: -1 gives 0 and 3 stays 3. The
    // detection test passes the other socket explicitly.
    machine_->CpuSocket = static_cast<uint8_t>(socket != -2 ? socket : w.socket < 0 ? 0 : w.socket);
    // meter_ is passed in, so measured wirings read FixedMeter's value.
    object_ = volt::CreateSuperIoVoltage(w.className, volt::Env{*machine_, *hw_, &meter_});
    ASSERT_NE(object_, nullptr) << w.className;
  }

  // A board whose Super I/O is an ITE chip, with the LPC GPIO register at 0x801 wired too.
  static const sim::BoardDef& Board() {
    // Adds a memory-rail field on the LPC GPIO port with four offsets, for
    // ITE8718_MEM_GP2021_IOspace801Io, whose level is bits 3-2 of port 0x801.
    static constexpr std::array kPort801Wiring{
        sim::GpioField(sim::Rail::kVmem, sim::kLpcGpioPort, 2, 2, 3, {0.3, 0.2, 0.1, 0.0})};
    // Built once: a copy of the reference board with its Super I/O replaced by the IT8718F plus
    // the port-0x801 field.
    static const sim::BoardDef board = [] {
      sim::BoardDef b = sim::ReferenceBoard();
      b.superIo = {.chip = &sim::kIt8718f, .gpio = kPort801Wiring};
      return b;
    }();
    return board;
  }

  // Advances the simulated board, then reads straight from the simulator. FailRead therefore never
  // affects these checks.
  uint8_t Register(uint16_t reg) {
    sim_->GetBoard().Advance();
    if (reg == kPort801) return sim_->GetBoard().Io().In(kPort801);
    return sim_->GetBoard().SuperIo()->DeviceRegister(kGpioDevice, static_cast<uint8_t>(reg));
  }
  // ITE8718_MEM_Voltage_8Io at level 5: 0xB3 bit 6 = 1 gives bit 0, and 0xB1 bits 1-0 = 2, shifted
  // by 1, gives 4; 4 | 1 = 5.
  int Level(const Wiring& w) {
    int level = 0;
    for (const Group& g : w.groups) {
      const int width = g.high - g.low + 1;
      level |= ((Register(g.reg) >> g.low) & ((1 << width) - 1)) << g.levelShift;
    }
    return level;
  }

  TempDir dir_;
  sim::SimDriver* sim_ = nullptr;
  std::unique_ptr<testsupport::FaultyDriver> driver_;
  std::unique_ptr<hw::HardwareContext> hw_;
  std::unique_ptr<machine::MachineState> machine_;
  FixedMeter meter_;
  std::unique_ptr<volt::VoltageControl> object_;
};

// For each wiring: detect, go to the default, step through every level while checking the pins and
// the reading, then check the top limit and walk back down.
TEST_F(GpioVoltage, EveryWiringWalksItsOrderUpAndDownAndReportsItsTable) {
  for (const Wiring& w : Wirings()) {
    SCOPED_TRACE(w.className);
    Open(w);
    EXPECT_EQ(object_->GetRole(), w.role);
    ASSERT_TRUE(object_->Detect());
    // Resets first, so the walk begins at up.front() whatever pins the board came up with.
    ASSERT_TRUE(object_->RestoreDefault());
    EXPECT_EQ(Level(w), w.up.front());
    for (size_t i = 0; i < w.up.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(object_->StepUp());
      }
      EXPECT_EQ(Level(w), w.up[i]) << "step " << i;
      const volt::Reading r = ValueOf(object_->ReadVoltage(volt::Settle::kSettled));
      // Only the first entry of `up` counts as the default.
      EXPECT_EQ(r.atDefault, i == 0);
      ASSERT_TRUE(r.volts.has_value());
      // Table values are compared exactly; measured wirings must return FixedMeter's 1.234.
      EXPECT_NEAR(*r.volts, w.table.empty() ? 1.234 : w.table[i], 1e-9);
    }
    // At the top a step up writes nothing; down walks back to the default and stays.
    ASSERT_TRUE(object_->StepUp());
    EXPECT_EQ(Level(w), w.up.back());
    // Counts i down from size-1 to 1. For four levels, three steps visit up[2], up[1] and up[0].
    for (size_t i = w.up.size(); i-- > 1;) {
      ASSERT_TRUE(object_->StepDown());
      EXPECT_EQ(Level(w), w.up[i - 1]);
    }
    // One more step down at the bottom succeeds and stays at the default.
    ASSERT_TRUE(object_->StepDown());
    EXPECT_EQ(Level(w), w.up.front());
    // Checked through the simulated chip, after every wiring's full walk.
    EXPECT_FALSE(sim_->GetBoard().SuperIo()->Configuring()) << "configuration mode was left";
  }
}

// Each wiring must fail detection when its key is 0 and when the socket differs, and succeed with
// its own settings.
TEST_F(GpioVoltage, DetectionNeedsTheBoardFlagAndTheProcessorFamily) {
  for (const Wiring& w : Wirings()) {
    SCOPED_TRACE(w.className);
    Open(w, /*enabled=*/false);
    EXPECT_FALSE(object_->Detect());
    if (w.socket >= 0) {
      // A socket-0 wiring is tried on socket 3; any other fixed socket is tried on 0.
      Open(w, true, w.socket == 0 ? 3 : 0);
      EXPECT_FALSE(object_->Detect()) << "another socket";
    }
    Open(w);
    EXPECT_TRUE(object_->Detect());
  }
}

// Throws std::logic_error for a name not in Wirings(), which makes the calling test fail.
const Wiring& Find(const char* name) {
  for (const Wiring& w : Wirings())
    if (std::string(name) == w.className) return w;
  throw std::logic_error(name);
}

// ITE8718_CPU_Voltage_1Io uses bits 3-2 of 0xB2, with up order {0, 2, 1, 3}.
TEST_F(GpioVoltage, KeepsThePinsItDoesNotOwn) {
  // Register 0xB2 = 0x0D: bits 3-2 hold pattern 3, the other bits are someone else's pins.
  const Wiring& w = Find("ITE8718_CPU_Voltage_1Io");
  Open(w);
  sim_->GetBoard().Io().Out(0x2E, 0x87);
  for (uint8_t b : {0x01, 0x55, 0x55})
    sim_->GetBoard().Io().Out(0x2E, b);
  // Sends a register index to port 0x2E and its value to port 0x2F.
  auto write = [&](uint8_t reg, uint8_t v) {
    sim_->GetBoard().Io().Out(0x2E, reg);
    sim_->GetBoard().Io().Out(0x2F, v);
  };
  write(0x07, kGpioDevice);
  // 0x0D = 0b1101: bits 3-2 hold pattern 3, the top level, and bit 0 belongs to other pins.
  write(0xB2, 0x0D);
  write(0x02, 0x02);
  // Already at the top, so nothing is written and 0x0D stays.
  ASSERT_TRUE(object_->StepUp());
  EXPECT_EQ(Register(0xB2), 0x0D);
  ASSERT_TRUE(object_->StepDown());
  // One step down is pattern 1: (1 << 2) | 0x01 = 0x05, with bit 0 kept.
  EXPECT_EQ(Register(0xB2), 0x05);
  ASSERT_TRUE(object_->RestoreDefault());
  // The default is pattern 0: only the foreign bit 0 remains, giving 0x01.
  EXPECT_EQ(Register(0xB2), 0x01);
}

TEST_F(GpioVoltage, ALevelAcrossTwoRegistersPutsEachBitInItsRegister) {
  // Level 5 of GP46 (bit 0) and GP21-GP20 (bits 2-1): 0xB1 bits 1-0 = 2, 0xB3 bit 6 = 1.
  const Wiring& w = Find("ITE8718_MEM_Voltage_8Io");
  Open(w);
  ASSERT_TRUE(object_->RestoreDefault());
  // The up order is 0..7, so five steps from the default reach level 5.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(object_->StepUp());
  EXPECT_EQ(Register(0xB1) & 0x03, 2);
  EXPECT_EQ(Register(0xB3) & 0x40, 0x40);
}

// Each case gives the wait, in clock milliseconds, that the wiring must allow before asking the
// monitor.
TEST_F(GpioVoltage, MonitorReadBackWaitsItsSettleTimeUnlessTheRailIsSettled) {
  const testsupport::ScopedTimeScale slower(10);
  struct Case {
    const char* className;
    double settleMs;
  };
  for (const Case& c :
       {Case{"ITE8718_CPU_Voltage_1Io", 1000}, Case{"ITE8716_CPU_Voltage_1Io", 2000},
        Case{"ITE8718_CHIP_Voltage_9Io", 1000}, Case{"ITE8718_MEM_Voltage_10Io", 1500}}) {
    SCOPED_TRACE(c.className);
    const Wiring& w = Find(c.className);
    Open(w);
    const double start = os::Clock::NowMs();
    // A freshly opened object reading with kWait must wait at least settleMs before the meter is
    // asked.
    ASSERT_TRUE(object_->ReadVoltage(volt::Settle::kWait));
    EXPECT_GE(meter_.askedAtMs - start, c.settleMs);
    // The read goes to the monitor input that volt::MonitorInput gives for the wiring's role.
    EXPECT_EQ(meter_.lastInput, volt::MonitorInput(w.role));
    const double again = os::Clock::NowMs();
    ASSERT_TRUE(object_->ReadVoltage(volt::Settle::kSettled));
    // kSettled asks the meter at once; under half the settle time counts as not waiting.
    EXPECT_LT(meter_.askedAtMs - again, c.settleMs / 2);
  }
}

// Without a meter, only a wiring with a table can report volts.
TEST_F(GpioVoltage, WithoutAMonitorAMeasuredWiringHasNoVoltageButATableOneHas) {
  const Wiring& measured = Find("ITE8718_FSB_Voltage_3Io");
  Open(measured);
  // Replaces the object with one built without a meter, on the same settings and hardware.
  object_ = volt::CreateSuperIoVoltage(measured.className, volt::Env{*machine_, *hw_, nullptr});
  const volt::Reading r = ValueOf(object_->ReadVoltage(volt::Settle::kWait));
  EXPECT_FALSE(r.volts.has_value());
  // Still reports whether the setting is at its default, since that comes from the pins.
  EXPECT_TRUE(r.atDefault);

  const Wiring& table = Find("ITE8716_MEM_Voltage_5Io");
  Open(table);
  object_ = volt::CreateSuperIoVoltage(table.className, volt::Env{*machine_, *hw_, nullptr});
  ASSERT_TRUE(object_->RestoreDefault());
  ASSERT_TRUE(object_->StepUp());
  const testsupport::ScopedTimeScale slower(10);
  const double start = os::Clock::NowMs();
  const volt::Reading t = ValueOf(object_->ReadVoltage(volt::Settle::kWait));
  // Reading from the table must not wait for the rail to settle.
  EXPECT_LT(os::Clock::NowMs() - start, 500.0) << "a table needs no settle";
  // One step up from the default gives table[1] = 2.055 for ITE8716_MEM_Voltage_5Io.
  EXPECT_NEAR(t.volts.value_or(0), 2.055, 1e-9);
  EXPECT_FALSE(t.atDefault);
}

TEST_F(GpioVoltage, AFailedReadWritesNothingAndLeavesConfigurationMode) {
  const Wiring& w = Find("ITE8718_MEM_Voltage_9Io");
  Open(w);
  // Fail each read of a step in turn: a step that fails changes no pin, and the chip is out of
  // configuration mode afterwards; a step whose failed read did not matter (the exit's) is
  // whole.
  int failures = 0;
  // Each round starts at level 1, since up is 0..7 here, so a step that goes through ends at level
  // 2.
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(object_->RestoreDefault());
    ASSERT_TRUE(object_->StepUp());
    const uint8_t b0 = Register(0xB0), b1 = Register(0xB1);
    // The failure is armed only for this one StepUp and cleared right after with 0.
    driver_->FailRead(n);
    const hw::Status s = object_->StepUp();
    driver_->FailRead(0);
    EXPECT_FALSE(sim_->GetBoard().SuperIo()->Configuring());
    if (s) {
      EXPECT_EQ(Level(w), 2);
      continue;
    }
    ++failures;
    // A failed step leaves both registers as they were captured before the step.
    EXPECT_EQ(Register(0xB0), b0);
    EXPECT_EQ(Register(0xB1), b1);
  }
  // At least four of the eight positions must make the step fail.
  EXPECT_GE(failures, 4) << "the reads of both registers, in the reading and in the writing";
  driver_->FailRead(1);
  // Failing the first read makes a read-back fail too, even when no settle wait is needed.
  EXPECT_FALSE(object_->ReadVoltage(volt::Settle::kSettled));
  driver_->FailRead(0);
}

// Descriptions are compared word for word; the port-801 memory wiring's description carries no
// table number.
TEST(GpioVoltageNames, DescriptionsCarryTheRoleAndTheTableNumber) {
  TempDir dir;
  testsupport::SimBoardFixture board(sim::ReferenceBoard());
  machine::MachineState m(dir.File("none.ini"));
  // No meter and a settings file that is never written: only the names are checked here.
  const volt::Env env{m, board.Hw(), nullptr};
  struct Case {
    const char* className;
    const char* chip;
    const char* description;
  };
  for (const Case& c : {
           Case{"ITE8718_CPU_Voltage_1Io", "IT8718",
                "Quindrel Jumper Free Over Voltage CPU Controller Table 1"},
           Case{"ITE8716_MEM_Voltage_6Io", "IT8716",
                "Quindrel Jumper Free Over Voltage Memory Controller Table 6"},
           Case{"ITE8718_MEM_GP2021_IOspace801Io", "IT8718",
                "Quindrel Jumper Free Over Voltage Memory Controller"},
           Case{"ITE8712_MEM_Voltage_3Io", "IT8712",
                "Quindrel Jumper Free Over Voltage Memory Controller Table 3"},
           Case{"ITE8718_CHIP_Voltage_8Io", "IT8718",
                "Quindrel Jumper Free Over Voltage Chip Controller Table 7"},
           Case{"ITE8718_FSB_Voltage_2Io", "IT8718",
                "Quindrel Jumper Free Over Voltage FSB Controller Table 2"},
       }) {
    const auto v = volt::CreateSuperIoVoltage(c.className, env);
    ASSERT_NE(v, nullptr) << c.className;
    EXPECT_STREQ(v->ChipName(), c.chip);
    EXPECT_STREQ(v->Description(), c.description);
  }
  // An unknown class name yields nullptr rather than an object.
  EXPECT_EQ(volt::CreateSuperIoVoltage("NoSuchWiringIo", env), nullptr);
}

}  // namespace
