// The simulated Super I/O chips at the port level: the makers' keys and exits, identification,
// the environment controller's base and readings (voltages through the board's dividers, fan
// counts of each counter kind, temperatures following the load), the GPIO pins that move the
// board's rails, and their state across save, load and reset.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/clock.h"
#include "sim/board.h"
#include "sim/catalog.h"
#include "support/fixtures.h"

namespace {

using sim::Rail;

constexpr uint16_t kConfigIndex = 0x2E, kConfigData = 0x2F;
constexpr uint8_t kIteExitBit = 0x02;
constexpr uint8_t kFloating = 0xFF;

// Ready wirings as boards have them. The CPU core in GP32/GP33 (0xB2 bits 3-2), where GP33
// alone is the smaller step.
constexpr sim::GpioWiring kCpuGp3233 =
    sim::GpioField(Rail::kVcore, sim::kGpioSet3, 2, 2, 0, {0.0, 0.050, 0.025, 0.075});
// Memory in GP46 (level bit 0) and GP20/GP21 (level bits 2-1): a level across two registers.
constexpr sim::GpioWiring kMemGp462021 =
    sim::GpioLevel(Rail::kVmem, {{sim::kGpioSet4, 6}, {sim::kGpioSet2, 0}, {sim::kGpioSet2, 1}}, 0,
                   {0.0, 0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35});
// Memory in bits 3-2 of the LPC GPIO register at 0x801, high at power-on, lower when set.
constexpr sim::GpioWiring kMemPort801 =
    sim::GpioField(Rail::kVmem, sim::kLpcGpioPort, 2, 2, 3, {0.30, 0.20, 0.10, 0.0});
constexpr std::array kCpuAndMemory{kCpuGp3233, kMemGp462021};
constexpr std::array kLpcMemory{kMemPort801};

static_assert(kMemGp462021.pinCount == 3 && kMemGp462021.pins[0].reg == 0xB3 &&
              kMemGp462021.pins[0].bit == 6 && kMemGp462021.pins[2].reg == 0xB1 &&
              kMemGp462021.pins[2].bit == 1);
static_assert(kCpuGp3233.pins[0].bit == 2 && kCpuGp3233.pins[1].bit == 3 &&
              kCpuGp3233.pins[1].reg == 0xB2);

sim::BoardDef BoardWith(const sim::SuperIoDef& sio) {
  sim::BoardDef def = *sim::FindBoard("XA690-GM");
  def.superIo = sio;
  return def;
}

// The board's ports as the program drives them.
class Ports {
 public:
  explicit Ports(sim::Board& board) : io_(board.Io()) {}
  void Send(std::initializer_list<uint8_t> bytes) {
    for (const uint8_t b : bytes)
      io_.Out(kConfigIndex, b);
  }
  void EnterIte() { Send({0x87, 0x01, 0x55, 0x55}); }
  void EnterFintek() { Send({0x87, 0x87}); }
  void ExitIte() { Write(0x02, static_cast<uint8_t>(Read(0x02) | kIteExitBit)); }
  void ExitFintek() { Send({0xAA}); }
  uint8_t Read(uint8_t reg) {
    io_.Out(kConfigIndex, reg);
    return io_.In(kConfigData);
  }
  void Write(uint8_t reg, uint8_t value) {
    io_.Out(kConfigIndex, reg);
    io_.Out(kConfigData, value);
  }
  // An environment-controller register through base + 5 and base + 6.
  uint8_t Env(uint8_t reg, uint16_t base = sim::kDefaultEnvironmentBase) {
    io_.Out(static_cast<uint16_t>(base + 5), reg);
    return io_.In(static_cast<uint16_t>(base + 6));
  }
  void SetEnv(uint8_t reg, uint8_t value, uint16_t base = sim::kDefaultEnvironmentBase) {
    io_.Out(static_cast<uint16_t>(base + 5), reg);
    io_.Out(static_cast<uint16_t>(base + 6), value);
  }
  uint16_t Env16(uint8_t high, uint8_t low) {
    return static_cast<uint16_t>(Env(high) << 8 | Env(low));
  }
  // A GPIO register of logical device 7, entering and leaving configuration mode (ITE).
  uint8_t Gpio(uint8_t reg) {
    EnterIte();
    Write(0x07, 0x07);
    const uint8_t v = Read(reg);
    ExitIte();
    return v;
  }
  void SetGpio(uint8_t reg, uint8_t value) {
    EnterIte();
    Write(0x07, 0x07);
    Write(reg, value);
    ExitIte();
  }
  sim::IoSpace& Io() { return io_; }

 private:
  sim::IoSpace& io_;
};

// A board of the catalog with another Super I/O chip and wiring.
class SuperIoBoard {
 public:
  explicit SuperIoBoard(const sim::SuperIoDef& sio) : board_(BoardWith(sio)), ports_(board_) {}
  sim::Board& Board() { return board_; }
  Ports& P() { return ports_; }
  sim::Rails& Rails() { return board_.SupplyRails(); }

 private:
  sim::Board board_;
  Ports ports_;
};

// --- Keys, exits and identification ---

struct KeyCase {
  const char* name;
  const sim::SuperIoChip* chip;
  std::vector<uint8_t> key;
  bool enters;
};

TEST(SimSuperIoKeys, EachChipAnswersOnlyItsMakersKey) {
  const std::vector<KeyCase> cases{
      {"ITE key", &sim::kIt8718f, {0x87, 0x01, 0x55, 0x55}, true},
      {"ITE key after a stray 0x87", &sim::kIt8718f, {0x87, 0x87, 0x01, 0x55, 0x55}, true},
      {"Fintek key on ITE", &sim::kIt8718f, {0x87, 0x87}, false},
      {"ITE key cut short", &sim::kIt8718f, {0x87, 0x01, 0x55}, false},
      {"ITE key of port 0x4E", &sim::kIt8718f, {0x87, 0x01, 0x55, 0xAA}, false},
      {"Fintek key", &sim::kF71887f, {0x87, 0x87}, true},
      {"ITE key on Fintek", &sim::kF71887f, {0x87, 0x01, 0x55, 0x55}, false},
      {"Fintek key broken", &sim::kF71887f, {0x87, 0x01, 0x87}, false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    SuperIoBoard b({.chip = c.chip});
    // Outside configuration mode the data port floats.
    EXPECT_EQ(b.P().Read(0x20), kFloating);
    for (const uint8_t byte : c.key)
      b.P().Io().Out(kConfigIndex, byte);
    EXPECT_EQ(b.Board().SuperIo()->Configuring(), c.enters);
    EXPECT_EQ(b.P().Read(0x20), c.enters ? c.chip->id[0] : kFloating);
  }
}

struct ExitCase {
  const char* name;
  const sim::SuperIoChip* chip;
  bool iteExit;  // set bit 1 of register 0x02, else write 0xAA to the index port
  bool leaves;
};

TEST(SimSuperIoKeys, EachMakerLeavesByItsOwnExit) {
  const std::vector<ExitCase> cases{
      {"ITE by register 0x02", &sim::kIt8716f, true, true},
      {"ITE ignores 0xAA", &sim::kIt8716f, false, false},
      {"Fintek by 0xAA", &sim::kF71887f, false, true},
      {"Fintek ignores register 0x02", &sim::kF71887f, true, false},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    SuperIoBoard b({.chip = c.chip});
    if (c.chip->maker == sim::SuperIoMaker::kIte)
      b.P().EnterIte();
    else
      b.P().EnterFintek();
    ASSERT_TRUE(b.Board().SuperIo()->Configuring());
    if (c.iteExit)
      b.P().ExitIte();
    else
      b.P().ExitFintek();
    EXPECT_EQ(b.Board().SuperIo()->Configuring(), !c.leaves);
    EXPECT_EQ(b.P().Read(0x21), c.leaves ? kFloating : c.chip->id[1]);
  }
}

struct IdCase {
  const sim::SuperIoChip* chip;
  uint8_t id20, id21;
  std::optional<uint8_t> id22;
};

TEST(SimSuperIoKeys, IdentificationBytes) {
  const std::vector<IdCase> cases{
      {&sim::kIt8705f, 0x87, 0x05, 0x02}, {&sim::kIt8705fGxs, 0x87, 0x05, 0x03},
      {&sim::kIt8712f, 0x87, 0x12, {}},   {&sim::kIt8716f, 0x87, 0x16, {}},
      {&sim::kIt8718f, 0x87, 0x18, {}},   {&sim::kIt8720f, 0x87, 0x20, {}},
      {&sim::kIt8722f, 0x87, 0x22, {}},   {&sim::kIt8726f, 0x87, 0x26, {}},
      {&sim::kF71887f, 0x05, 0x41, {}},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.chip->name);
    SuperIoBoard b({.chip = c.chip});
    if (c.chip->maker == sim::SuperIoMaker::kIte)
      b.P().EnterIte();
    else
      b.P().EnterFintek();
    EXPECT_EQ(b.P().Read(0x20), c.id20);
    EXPECT_EQ(b.P().Read(0x21), c.id21);
    if (c.id22) {
      EXPECT_EQ(b.P().Read(0x22), *c.id22);
    }
    // Fintek chips name their maker at 0x23/0x24.
    if (c.chip->maker == sim::SuperIoMaker::kFintek) {
      EXPECT_EQ(b.P().Read(0x23), 0x19);
      EXPECT_EQ(b.P().Read(0x24), 0x34);
    }
    // Identification is read-only.
    b.P().Write(0x21, 0x00);
    EXPECT_EQ(b.P().Read(0x21), c.id21);
  }
}

// Logical device 4 reads where the BIOS put the environment controller, which decodes its
// index/data pair there and keeps it when software writes the base registers.
TEST(SimSuperIoEnvironment, BaseInLogicalDevice4) {
  for (const uint16_t base : {uint16_t{0x0290}, uint16_t{0x0A10}}) {
    SCOPED_TRACE(base);
    SuperIoBoard b({.chip = &sim::kIt8712f, .environment = {.base = base}});
    b.P().EnterIte();
    b.P().Write(0x07, 0x04);
    EXPECT_EQ(b.P().Read(0x30) & 0x01, 0x01);
    EXPECT_EQ(b.P().Read(0x60), base >> 8);
    EXPECT_EQ(b.P().Read(0x61), base & 0xFF);
    b.P().Write(0x60, 0x03);
    b.P().Write(0x61, 0x00);
    EXPECT_EQ(b.P().Read(0x60) << 8 | b.P().Read(0x61), base);
    b.P().ExitIte();
    // The divisor register holds what the BIOS left, at base + 5/+ 6 only.
    EXPECT_EQ(b.P().Env(0x0B, base), sim::kBiosFanDivisors);
    b.P().SetEnv(0x0B, 0x12, base);
    EXPECT_EQ(b.P().Env(0x0B, base), 0x12);
  }
  SuperIoBoard b({.chip = &sim::kIt8712f, .environment = {.base = 0x0A10}});
  EXPECT_EQ(b.P().Env(0x0B, 0x0290), kFloating);
}

// --- Voltages ---

struct VoltageCase {
  const char* name;
  const sim::SuperIoChip* chip;
  const sim::AdcWiring* adc;
  uint8_t reg;
  uint8_t raw;  // at the rails' nominal voltages
};

// Each divider kind at nominal rails (1.30 V core, 1.25 V chipset, 1.80 V memory, 1.20 V
// termination, ATX rails, 3.05 V battery): raw = round(sensed / LSB).
TEST(SimSuperIoEnvironment, VoltagesThroughEachDividerKind) {
  const auto* ite = &sim::kIt8716f;
  const auto* fintek = &sim::kF71887f;
  const std::vector<VoltageCase> cases{
      {"Vcore direct", ite, &sim::kIteNegativeRailsAdc, 0x20, 81},  // 1.30 / 0.016
      {"Vchip direct", ite, &sim::kIteNegativeRailsAdc, 0x21, 78},  // 1.25 / 0.016
      {"+3.3 direct", ite, &sim::kIteNegativeRailsAdc, 0x22, 206},  // 3.30 / 0.016
      {"+3.3 10/10", ite, &sim::kIteNegativeRailsHalved3_3Adc, 0x22, 103},
      {"+5 68/100", ite, &sim::kIteNegativeRailsAdc, 0x23, 186},           // 2.976 V
      {"-12 232/56 negative", ite, &sim::kIteNegativeRailsAdc, 0x25, 60},  // 0.966 V
      {"-5 121/56 negative", ite, &sim::kIteNegativeRailsAdc, 0x26, 76},   // 1.218 V
      {"5VSB 68/100", ite, &sim::kIteNegativeRailsAdc, 0x27, 186},
      {"VBAT direct", ite, &sim::kIteNegativeRailsAdc, 0x28, 191},  // 3.05 / 0.016
      {"Vfsb direct", ite, &sim::kIteMemoryFsbAdc, 0x26, 75},
      {"Vmem 232/56 positive", ite, &sim::kIteMemoryFsbDividedAdc, 0x25, 22},  // 0.350 V
      {"Vfsb 121/56 positive", ite, &sim::kIteMemoryFsbDividedAdc, 0x26, 24},  // 0.380 V
      {"Fintek +3.3 halved", fintek, &sim::kFintekAdc, 0x20, 206},             // 1.65 / 0.008
      {"Fintek Vchip", fintek, &sim::kFintekAdc, 0x22, 156},                   // 1.25 / 0.008
      {"Fintek unused input", fintek, &sim::kFintekAdc, 0x23, 0},
      {"Fintek +12 200/20", fintek, &sim::kFintekAdc, 0x24, 136},  // 1.091 V
      {"Fintek Vfsb", fintek, &sim::kFintekAdc, 0x26, 150},
      {"Fintek 3VSB halved", fintek, &sim::kFintekAdc, 0x27, 206},
      {"Fintek VBAT halved", fintek, &sim::kFintekAdc, 0x28, 191},  // 1.525 / 0.008
  };
  for (const VoltageCase& c : cases) {
    SCOPED_TRACE(c.name);
    SuperIoBoard b({.chip = c.chip, .environment = {.adc = *c.adc}});
    EXPECT_EQ(b.P().Env(c.reg), c.raw);
  }
}

// The negative-rail reading decodes back as V = raw x LSB x (Rt + Rb) / Rb - Rt x 4.096 / Rb.
TEST(SimSuperIoEnvironment, NegativeRailDecodesBack) {
  SuperIoBoard b({.chip = &sim::kIt8712f, .environment = {.adc = sim::kIteNegativeRailsAdc}});
  const int raw = b.P().Env(0x25);
  EXPECT_NEAR(raw * 0.016 * 288 / 56 - 232 * 4.096 / 56, -12.032, 0.0005);
  // 0.5 V less negative moves the input up by 0.5 x 56 / 288 V, six counts.
  b.Rails().SetOffsetSettled(Rail::kVneg12, sim::RailControl::kRegulator, 0.5);
  EXPECT_EQ(b.P().Env(0x25), raw + 6);
}

// One ADC step is 16 mV on the ITE chips and 8 mV on the Fintek; full scale saturates.
TEST(SimSuperIoEnvironment, AdcStepsAndSaturation) {
  struct Case {
    const sim::SuperIoChip* chip;
    const sim::AdcWiring* adc;
    uint8_t vchip;  // the register watching Vchip directly
    double lsb;
  };
  for (const Case& c : {Case{&sim::kIt8718f, &sim::kIteNegativeRailsAdc, 0x21, 0.016},
                        Case{&sim::kF71887f, &sim::kFintekAdc, 0x22, 0.008}}) {
    SCOPED_TRACE(c.chip->name);
    SuperIoBoard b({.chip = c.chip, .environment = {.adc = *c.adc}});
    const int raw = b.P().Env(c.vchip);
    b.Rails().SetOffsetSettled(Rail::kVchip, sim::RailControl::kRegulator, c.lsb);
    EXPECT_EQ(b.P().Env(c.vchip), raw + 1);
    b.Rails().SetOffsetSettled(Rail::kVchip, sim::RailControl::kRegulator, 3 * c.lsb);
    EXPECT_EQ(b.P().Env(c.vchip), raw + 3);
    b.Rails().SetOffsetSettled(Rail::kVchip, sim::RailControl::kRegulator, 5.0);
    EXPECT_EQ(b.P().Env(c.vchip), 0xFF);
    b.Rails().SetOffsetSettled(Rail::kVchip, sim::RailControl::kRegulator, -5.0);
    EXPECT_EQ(b.P().Env(c.vchip), 0x00);
  }
}

// --- Fans ---

struct FanCase {
  const char* name;
  const sim::SuperIoChip* chip;
  std::optional<uint8_t> divisors;  // written to 0x0B
  std::optional<uint8_t> select16;  // written to 0x0C
  size_t fan;                       // 0-2
  double clock;                     // counts per minute of the counter, divisor included
  uint32_t max;                     // saturated count
};

uint16_t ReadCount(Ports& p, const sim::SuperIoChip& chip, size_t fan) {
  if (chip.maker == sim::SuperIoMaker::kFintek) {
    const auto high = static_cast<uint8_t>(0xA0 + 0x10 * fan);
    return p.Env16(high, static_cast<uint8_t>(high + 1));
  }
  return p.Env16(static_cast<uint8_t>(0x18 + fan), static_cast<uint8_t>(0x0D + fan));
}

// count = clock / (RPM x divisor), saturating; the 8-bit counters have no high byte.
TEST(SimSuperIoEnvironment, FanCountsOfEachCounterKind) {
  const std::vector<FanCase> cases{
      {"8-bit, fan 2 / 8", &sim::kIt8705f, std::nullopt, std::nullopt, 1, 1350000.0 / 8, 0xFF},
      {"8-bit, fan 1 / 4", &sim::kIt8722f, 0x02, std::nullopt, 0, 1350000.0 / 4, 0xFF},
      {"8-bit, fan 2 / 1 saturates", &sim::kIt8726f, 0x40, std::nullopt, 1, 1350000.0, 0xFF},
      {"8-bit, fan 3 bit 6 clear: / 2", &sim::kIt8705fGxs, 0x00, std::nullopt, 2, 1350000.0 / 2,
       0xFF},
      {"8-bit, fan 3 bit 6 set: / 8", &sim::kIt8705f, 0x40, std::nullopt, 2, 1350000.0 / 8, 0xFF},
      {"switchable 8-bit, / 2", &sim::kIt8712f, 0x09, 0x00, 1, 1350000.0 / 2, 0xFF},
      {"switchable 16-bit, / 1", &sim::kIt8712f, 0x00, 0x02, 1, 1350000.0, 0xFFFF},
      {"switchable 16-bit fan 3", &sim::kIt8716f, 0x00, 0x04, 2, 1350000.0 / 2, 0xFFFF},
      {"16-bit, one divisor for all", &sim::kIt8718f, 0x01, std::nullopt, 2, 1350000.0 / 2, 0xFFFF},
      {"16-bit, fan 2 follows bits 2-0", &sim::kIt8718f, 0x38, std::nullopt, 1, 1350000.0, 0xFFFF},
      {"16-bit without divisor", &sim::kIt8720f, 0x3F, std::nullopt, 1, 675000.0, 0xFFFF},
      {"Fintek", &sim::kF71887f, std::nullopt, std::nullopt, 1, 1500000.0, 0x0FFF},
  };
  for (const FanCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool thirdFan : {true, false}) {
      SuperIoBoard b({.chip = c.chip, .environment = {.thirdFan = thirdFan}});
      if (c.divisors) b.P().SetEnv(0x0B, *c.divisors);
      if (c.select16) b.P().SetEnv(0x0C, *c.select16);
      const double rpm = b.Board().SuperIo()->Environment().FanRpm(c.fan);
      const uint16_t count = ReadCount(b.P(), *c.chip, c.fan);
      if (rpm == 0.0) {
        ASSERT_EQ(c.fan, 2u);  // only the third fan may be absent
        EXPECT_EQ(count, c.max) << "an absent fan reads the saturated count";
        continue;
      }
      EXPECT_GT(rpm, 500.0);
      const double expected = std::min(std::round(c.clock / rpm), static_cast<double>(c.max));
      EXPECT_EQ(count, expected);
    }
  }
}

// --- Temperatures ---

struct Readings {
  int cpu, system, chipset;
  uint16_t cpuFanCount;
};

Readings Read(Ports& p) {
  return {static_cast<int8_t>(p.Env(0x29)), static_cast<int8_t>(p.Env(0x2A)),
          static_cast<int8_t>(p.Env(0x2B)), p.Env16(0x18, 0x0D)};
}

// The processor warms with its clock and core voltage and its fan speeds up (its count falls);
// the chipset warms with the FSB; the case a little.
TEST(SimSuperIoEnvironment, TemperaturesFollowFsbAndVcore) {
  SuperIoBoard b({.chip = &sim::kIt8718f, .environment = {.adc = sim::kIteNegativeRailsAdc}});
  sim::Board& board = b.Board();
  const double fsb = board.Cpu().FsbMHz();
  const Readings idle = Read(b.P());
  EXPECT_GT(idle.cpu, 25);
  EXPECT_LT(idle.cpu, 70);
  EXPECT_GT(idle.chipset, 25);
  EXPECT_LT(idle.chipset, 70);

  board.Cpu().SetFsbAt(os::Clock::NowMs(), fsb * 1.3);
  const Readings fast = Read(b.P());
  EXPECT_GT(fast.cpu, idle.cpu);
  EXPECT_GT(fast.chipset, idle.chipset);
  EXPECT_GE(fast.system, idle.system);
  EXPECT_LE(fast.cpuFanCount, idle.cpuFanCount);

  b.Rails().SetOffsetSettled(Rail::kVcore, sim::RailControl::kRegulator, 0.2);
  const Readings hot = Read(b.P());
  EXPECT_GT(hot.cpu, fast.cpu);
  EXPECT_EQ(hot.chipset, fast.chipset);
  EXPECT_LT(hot.cpuFanCount, idle.cpuFanCount);

  // The same load reads the same.
  const Readings again = Read(b.P());
  EXPECT_EQ(again.cpu, hot.cpu);
  EXPECT_EQ(again.cpuFanCount, hot.cpuFanCount);
}

TEST(SimSuperIoEnvironment, OpenSensorsAndFintekTemperatures) {
  SuperIoBoard ite({.chip = &sim::kIt8716f, .environment = {.temperatureSensors = 2}});
  EXPECT_NE(ite.P().Env(0x29), 0x80);
  EXPECT_NE(ite.P().Env(0x2A), 0x80);
  EXPECT_EQ(ite.P().Env(0x2B), 0x80);
  SuperIoBoard fintek({.chip = &sim::kF71887f});
  const Readings r = Read(ite.P());
  for (const uint8_t reg : {0x72, 0x74, 0x76}) {
    SCOPED_TRACE(reg);
    const int c = fintek.P().Env(reg);
    EXPECT_GT(c, 20);
    EXPECT_LT(c, 70);
  }
  EXPECT_EQ(fintek.P().Env(0x72), r.cpu);  // the same board's processor, another chip
}

// --- GPIO wirings ---

class SimSuperIoGpio : public ::testing::Test {
 protected:
  // The settle time is 400 scaled ms; at x4 a reading right after a write comes well within.
  testsupport::ScopedTimeScale scale_{4};
  SuperIoBoard b_{{.chip = &sim::kIt8718f,
                   .environment = {.adc = sim::kIteMemoryFsbAdc},
                   .gpio = kCpuAndMemory}};
};

TEST_F(SimSuperIoGpio, PowerOnPatternAndNominalRails) {
  EXPECT_EQ(b_.P().Gpio(0xB2), 0x00);
  EXPECT_EQ(b_.P().Gpio(0xB1), 0x00);
  EXPECT_EQ(b_.P().Env(0x20), 81);  // 1.30 V core
  // No port 0x801 on a board that wires nothing to it.
  EXPECT_EQ(b_.P().Io().In(sim::kLpcGpioPort), kFloating);
}

// A written level reaches the rail only after its settle time: a reading before it sees the old
// voltage. Other bits of the register leave the level alone.
TEST_F(SimSuperIoGpio, AWriteMovesItsRailAfterTheSettleTime) {
  const double settleMs = b_.Board().Def().rails.settleMs;
  b_.P().SetGpio(0xB2, 0x04 | 0x01);  // GP32: level 1, +50 mV; GP30 is no one's
  const double written = os::Clock::NowMs();
  EXPECT_EQ(b_.P().Env(0x20), 81);
  ASSERT_LT(os::Clock::NowMs(), written + settleMs) << "the machine was too slow to tell";
  EXPECT_DOUBLE_EQ(b_.Rails().Volts(Rail::kVcore, written + settleMs), 1.35);
  EXPECT_DOUBLE_EQ(b_.Rails().Volts(Rail::kVmem, written + settleMs), 1.80);
  os::Clock::Sleep(settleMs);
  EXPECT_EQ(b_.P().Env(0x20), 84);  // 1.35 / 0.016
  EXPECT_EQ(b_.P().Gpio(0xB2), 0x05);

  // GP33 alone is the smaller step; both pins the largest.
  b_.P().SetGpio(0xB2, 0x08 | 0x01);
  EXPECT_DOUBLE_EQ(b_.Rails().Target(Rail::kVcore), 1.325);
  b_.P().SetGpio(0xB2, 0x0C);
  EXPECT_DOUBLE_EQ(b_.Rails().Target(Rail::kVcore), 1.375);
}

// A level across two registers: GP46 is level bit 0, GP20/GP21 bits 1 and 2.
TEST_F(SimSuperIoGpio, TwoRegisterLevels) {
  b_.P().SetGpio(0xB1, 0xF2);  // GP21 set (level bit 2), GP24-27 nobody's
  EXPECT_DOUBLE_EQ(b_.Rails().Target(Rail::kVmem), 1.80 + 0.20);
  b_.P().SetGpio(0xB3, 0x40);  // GP46: level 5
  EXPECT_DOUBLE_EQ(b_.Rails().Target(Rail::kVmem), 1.80 + 0.25);
  b_.P().SetGpio(0xB1, 0x03);  // level 7
  EXPECT_DOUBLE_EQ(b_.Rails().Target(Rail::kVmem), 1.80 + 0.35);
  EXPECT_DOUBLE_EQ(b_.Rails().Target(Rail::kVcore), 1.30);
  os::Clock::Sleep(b_.Board().Def().rails.settleMs);
  EXPECT_EQ(b_.P().Env(0x25), 134);  // 2.15 / 0.016
}

// The register at 0x801: a whole byte without configuration mode, up in the wiring's power-on
// pattern.
TEST(SimSuperIoLpcGpio, Port801) {
  SuperIoBoard b({.chip = &sim::kIt8718f, .gpio = kLpcMemory});
  sim::IoSpace& io = b.P().Io();
  EXPECT_EQ(io.In(sim::kLpcGpioPort), 0x0C);
  EXPECT_DOUBLE_EQ(b.Rails().Target(Rail::kVmem), 1.80);
  io.Out(sim::kLpcGpioPort, 0xA1);  // bits 3-2 = 0
  EXPECT_EQ(io.In(sim::kLpcGpioPort), 0xA1);
  EXPECT_DOUBLE_EQ(b.Rails().Target(Rail::kVmem), 2.10);
  EXPECT_FALSE(b.Board().SuperIo()->Configuring());
  io.Out(sim::kLpcGpioPort, 0x04);
  EXPECT_DOUBLE_EQ(b.Rails().Target(Rail::kVmem), 2.00);
}

TEST(SimSuperIoGpioWiring, HelpersRefuseWhatNoBoardWires) {
  // In a constant expression these fail to compile; at run time they throw.
  const auto level = [](std::initializer_list<sim::GpioPin> pins, uint8_t powerOn,
                        std::initializer_list<double> offsets) {
    return sim::GpioLevel(Rail::kVmem, pins, powerOn, offsets);
  };
  EXPECT_THROW(level({}, 0, {0.0}), std::invalid_argument);
  EXPECT_THROW(level({{0xB1, 0}, {0xB1, 1}, {0xB1, 2}, {0xB1, 3}}, 0, {}), std::invalid_argument);
  EXPECT_THROW(level({{0xB5, 0}}, 0, {0.0, 0.1}), std::invalid_argument);
  EXPECT_THROW(level({{0xB1, 8}}, 0, {0.0, 0.1}), std::invalid_argument);
  EXPECT_THROW(level({{0xB1, 0}}, 0, {0.0, 0.1, 0.2}), std::invalid_argument);
  EXPECT_THROW(level({{0xB1, 0}}, 2, {0.0, 0.1}), std::invalid_argument);
  EXPECT_THROW(sim::GpioField(Rail::kVmem, 0xB1, 6, 3, 0, {0, 0, 0, 0, 0, 0, 0, 0}),
               std::invalid_argument);
  EXPECT_NO_THROW(level({{sim::kGpioExtra, 1}}, 1, {0.0, 0.1}));
}

// --- State ---

TEST(SimSuperIoState, KeptAcrossSaveAndLoadBackToPowerOnAfterAReset) {
  const sim::SuperIoDef def{
      .chip = &sim::kIt8718f, .environment = {.adc = sim::kIteMemoryFsbAdc}, .gpio = kCpuAndMemory};
  const std::array lpc{kMemPort801};
  sim::SuperIoDef withLpc = def;
  withLpc.gpio = std::span(lpc);
  SuperIoBoard b(def);
  b.P().SetGpio(0xB2, 0x0C);
  b.P().SetGpio(0xB3, 0x40);
  b.P().SetEnv(0x0B, 0x02);
  const sim::json saved = b.Board().SaveState();

  // Another run of the program: the board kept its pins, and its rails carry their levels at
  // once (the regulators settled long ago).
  SuperIoBoard next(def);
  ASSERT_TRUE(next.Board().LoadState(saved));
  EXPECT_EQ(next.P().Gpio(0xB2), 0x0C);
  EXPECT_EQ(next.P().Gpio(0xB3), 0x40);
  EXPECT_EQ(next.P().Env(0x0B), 0x02);
  EXPECT_DOUBLE_EQ(next.Rails().Volts(Rail::kVcore, os::Clock::NowMs()), 1.375);
  EXPECT_DOUBLE_EQ(next.Rails().Volts(Rail::kVmem, os::Clock::NowMs()), 1.85);

  next.Board().PowerOnReset(os::Clock::NowMs());
  EXPECT_EQ(next.P().Gpio(0xB2), 0x00);
  EXPECT_EQ(next.P().Gpio(0xB3), 0x00);
  EXPECT_EQ(next.P().Env(0x0B), sim::kBiosFanDivisors);
  EXPECT_DOUBLE_EQ(next.Rails().Volts(Rail::kVcore, os::Clock::NowMs()), 1.30);
  EXPECT_DOUBLE_EQ(next.Rails().Volts(Rail::kVmem, os::Clock::NowMs()), 1.80);

  // The register at 0x801 likewise.
  SuperIoBoard lpcBoard(withLpc);
  lpcBoard.P().Io().Out(sim::kLpcGpioPort, 0x00);
  SuperIoBoard lpcNext(withLpc);
  ASSERT_TRUE(lpcNext.Board().LoadState(lpcBoard.Board().SaveState()));
  EXPECT_EQ(lpcNext.P().Io().In(sim::kLpcGpioPort), 0x00);
  EXPECT_DOUBLE_EQ(lpcNext.Rails().Volts(Rail::kVmem, os::Clock::NowMs()), 2.10);
  lpcNext.Board().PowerOnReset(os::Clock::NowMs());
  EXPECT_EQ(lpcNext.P().Io().In(sim::kLpcGpioPort), 0x0C);
  EXPECT_DOUBLE_EQ(lpcNext.Rails().Volts(Rail::kVmem, os::Clock::NowMs()), 1.80);
}

// An entry that is not one the chip could have saved leaves the whole board at power-on.
TEST(SimSuperIoState, AnEntryThatIsNotValidIsRefused) {
  struct Case {
    const char* name;
    const char* member;
    std::optional<sim::json> value;  // none: removed
  };
  const std::vector<Case> cases{
      {"environment registers missing", "environment", std::nullopt},
      {"environment registers short", "environment", "05"},
      {"environment registers not hex", "environment", "zz00"},
      {"port 0x801 missing", "lpcGpio", std::nullopt},
      {"port 0x801 beyond a byte", "lpcGpio", 256},
      {"port 0x801 negative", "lpcGpio", -1},
      {"port 0x801 a string", "lpcGpio", "12"},
      {"unknown member", "gpio", 1},
  };
  const sim::SuperIoDef def{.chip = &sim::kIt8718f, .gpio = kCpuAndMemory};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SuperIoBoard b(def);
    b.P().SetGpio(0xB2, 0x0C);
    sim::json state = b.Board().SaveState();
    if (c.value)
      state["superio"][c.member] = *c.value;
    else
      state["superio"].erase(c.member);
    SuperIoBoard next(def);
    next.P().SetGpio(0xB2, 0x08);
    std::string fault;
    EXPECT_FALSE(next.Board().LoadState(state, &fault));
    EXPECT_EQ(fault, "whose device superio is not valid");
    EXPECT_EQ(next.P().Gpio(0xB2), 0x00);
    EXPECT_DOUBLE_EQ(next.Rails().Volts(Rail::kVcore, os::Clock::NowMs()), 1.30);
  }
}

}  // namespace
