// Voltages set through GPIO output pins of the ITE Super I/O chip, wired by the board into the
// regulators' feedback or VID inputs. A level is one to three pins; each board wiring is a row:
// the pins, the order of the patterns from the lowest voltage (the default) to the highest,
// and how the voltage is reported - measured by the hardware monitor after a settle time, or
// the nominal voltage the board's wiring gives the pattern.
//
// The pins are output-data registers of logical device 7 (0xB0: pins GP10-GP17, 0xB1: GP20-GP27,
// 0xB2: GP30-GP37, 0xB3: GP40-GP47; some boards use 0xB9), read and written between one entry
// into and one exit from configuration mode, or a GPIO register at I/O port 0x801 that needs no
// configuration mode. The objects keep no step of their own: every operation reads the pins.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "os/clock.h"
#include "volt/voltage.h"

namespace volt {
namespace {

constexpr uint8_t kGpioDevice = 0x07;
// A board's GPIO register decoded at an I/O port, outside the Super I/O configuration space.
constexpr uint16_t kGpioPort801 = 0x801;

// Level bits held in one register: `width` bits from `shift`, which are bits from `levelShift`
// of the level.
struct PinGroup {
  uint16_t reg;  // a logical-device-7 register, or the I/O port kGpioPort801
  uint8_t shift;
  uint8_t width;
  uint8_t levelShift;
  uint8_t Mask() const { return static_cast<uint8_t>(((1u << width) - 1u) << shift); }
};

// The pins of one wiring: one group, or two in different registers.
struct Pins {
  std::array<PinGroup, 2> groups{};
  uint8_t count = 0;
};
constexpr Pins Field(uint16_t reg, uint8_t highBit, uint8_t lowBit) {
  return Pins{{PinGroup{reg, lowBit, static_cast<uint8_t>(highBit - lowBit + 1), 0}, {}}, 1};
}
// A three-bit level whose bit 0 is one pin of `reg0` and whose bits 2-1 are bits 1-0 of `reg12`.
constexpr Pins SplitLevel(uint16_t reg0, uint8_t bit0, uint16_t reg12, uint8_t lowBit12) {
  return Pins{{PinGroup{reg0, bit0, 1, 0}, PinGroup{reg12, lowBit12, 2, 1}}, 2};
}
// Bits 1-0 of the level in `reg01` and bit 2 in one pin of `reg2`.
constexpr Pins LowPairHighPin(uint16_t reg01, uint8_t lowBit01, uint16_t reg2, uint8_t bit2) {
  return Pins{{PinGroup{reg01, lowBit01, 2, 0}, PinGroup{reg2, bit2, 1, 2}}, 2};
}

// How a wiring reports its voltage.
enum class ReadBack : uint8_t {
  kMonitor1s,     // 1 s, then the monitor
  kMonitor2s,     // 2 s, then the monitor
  kMonitor20x50,  // 20 waits of 50 ms, then the monitor
  kMonitor30x50,  // 30 waits of 50 ms, then the monitor
  kTable,         // the wiring's nominal voltage of the pattern, at once
};
constexpr double kSettlePollMs = 50.0;
double SettleMs(ReadBack kind) {
  switch (kind) {
    case ReadBack::kMonitor1s:
      return 1000.0;
    case ReadBack::kMonitor2s:
      return 2000.0;
    case ReadBack::kMonitor20x50:
      return 20 * kSettlePollMs;
    case ReadBack::kMonitor30x50:
      return 30 * kSettlePollMs;
    case ReadBack::kTable:
      break;
  }
  return 0.0;
}

constexpr size_t kMaxLevels = 8;
using Order = std::array<uint8_t, kMaxLevels>;
using Volts = std::array<double, kMaxLevels>;

struct GpioRow {
  const char* className;
  Role role;
  const char* chipName;
  const char* settingsKey;
  int socket;  // the board family code the wiring requires, or kAnySocket
  Pins pins;
  uint8_t levels;  // how many patterns the up order holds
  Order up;        // patterns from the default (lowest voltage) to the highest
  ReadBack readBack;
  Volts byField;    // table wirings: the nominal voltage of each pattern
  int tableNumber;  // the table number the description ends with; 0: none
};
constexpr int kAnySocket = -1;
constexpr int kSocket775 = machine::kSocket775, kSocket940 = machine::kSocket940,
              kSocketC3 = machine::kSocketC3;

constexpr Order kUp4{0, 1, 2, 3};
constexpr Order kDown4{3, 2, 1, 0};
constexpr Order kGray4{0, 2, 1, 3};  // the second pin alone is the smaller step
constexpr Order kUp8{0, 1, 2, 3, 4, 5, 6, 7};
constexpr Order kDown8{7, 6, 5, 4, 3, 2, 1, 0};
constexpr Volts kNoTable{};

// A table given in up order, as voltages by pattern.
constexpr Volts ByField(const Order& up, uint8_t levels, const Volts& inUpOrder) {
  Volts v{};
  for (size_t i = 0; i < levels; ++i)
    v[up[i]] = inUpOrder[i];
  return v;
}
// base + step x pattern.
constexpr Volts Linear(double base, double step) {
  Volts v{};
  for (size_t i = 0; i < kMaxLevels; ++i)
    v[i] = base + step * static_cast<double>(i);
  return v;
}
// The same, counted from the default pattern down: pattern 7 is base.
constexpr Volts LinearDown(double base, double step) {
  Volts v{};
  for (size_t i = 0; i < kMaxLevels; ++i)
    v[kMaxLevels - 1 - i] = base + step * static_cast<double>(i);
  return v;
}

using enum Role;
using enum ReadBack;

constexpr Pins kB1(uint8_t high, uint8_t low) {
  return Field(0xB1, high, low);
}

const GpioRow kRows[] = {
    // ---- CPU
    {"ITE8718_CPU_Voltage_2Io", kCpu, "IT8718", "ITE8718_CPU_GP2223Table2", kAnySocket, kB1(3, 2),
     4, kGray4, kMonitor20x50, kNoTable, 2},
    {"ITE8718_CPU_Voltage_1Io", kCpu, "IT8718", "ITE8718_CPU_GP3233Table1", kSocket940,
     Field(0xB2, 3, 2), 4, kGray4, kMonitor1s, kNoTable, 1},
    {"ITE8712_CPU_Voltage_1Io",
     kCpu,
     "IT8712",
     "ITE8712_CPU_GP2627Table1",
     kSocketC3,
     kB1(7, 6),
     4,
     {3, 1, 2, 0},
     kTable,
     {1.400, 1.200, 1.300, 1.100},
     1},
    {"ITE8716_CPU_Voltage_2Io",
     kCpu,
     "IT8716",
     "ITE8716_CPU_GP2021Table2",
     kSocket940,
     kB1(1, 0),
     4,
     kDown4,
     kTable,
     {1.480, 1.430, 1.390, 1.350},
     2},
    {"ITE8716_CPU_Voltage_1Io", kCpu, "IT8716", "ITE8716_CPU_GP2021Table1", kSocket940, kB1(1, 0),
     4, kUp4, kMonitor2s, kNoTable, 1},
    // ---- Memory
    {"ITE8718_MEM_Voltage_10Io", kMemory, "IT8718", "ITE8718_MEM_GP202122Table10", kAnySocket,
     kB1(2, 0), 8, kUp8, kMonitor30x50, kNoTable, 10},
    {"ITE8718_MEM_Voltage_9Io", kMemory, "IT8718", "ITE8718_MEM_GP162021Table9", kAnySocket,
     SplitLevel(0xB0, 6, 0xB1, 0), 8, kUp8, kMonitor30x50, kNoTable, 9},
    {"ITE8718_MEM_Voltage_8Io", kMemory, "IT8718", "ITE8718_MEM_GP462021Table8", kAnySocket,
     SplitLevel(0xB3, 6, 0xB1, 0), 8, kUp8, kMonitor30x50, kNoTable, 8},
    {"ITE8718_MEM_Voltage_7Io",
     kMemory,
     "IT8718",
     "ITE8718_MEM_GP202122Table7",
     kSocket940,
     kB1(2, 0),
     8,
     {0, 1, 2, 4, 3, 5, 6, 7},
     kTable,
     ByField({0, 1, 2, 4, 3, 5, 6, 7}, 8, {1.950, 2.050, 2.140, 2.210, 2.240, 2.300, 2.400, 2.500}),
     7},
    {"ITE8718_MEM_Voltage_6Io",
     kMemory,
     "IT8718",
     "ITE8718_MEM_GP202122Table6",
     kSocket775,
     kB1(2, 0),
     8,
     kUp8,
     kTable,
     {1.956, 2.055, 2.153, 2.251, 2.359, 2.457, 2.555, 2.653},
     6},
    {"ITE8718_MEM_Voltage_5Io",
     kMemory,
     "IT8718",
     "ITE8718_MEM_GP202122Table5",
     kSocket940,
     kB1(2, 0),
     8,
     {7, 6, 5, 3, 4, 2, 1, 0},
     kTable,
     ByField({7, 6, 5, 3, 4, 2, 1, 0}, 8, {1.900, 2.000, 2.100, 2.150, 2.200, 2.250, 2.350, 2.450}),
     5},
    {"ITE8718_MEM_GP212223_Table4Io", kMemory, "IT8718", "ITE8718_MEM_GPIO212223Table4", kAnySocket,
     kB1(3, 1), 8, kUp8, kTable, Linear(1.900, 0.1), 4},
    {"ITE8718_MEM_GP212223_Table3Io", kMemory, "IT8718", "ITE8718_MEM_GPIO212223Table3", kAnySocket,
     Field(0xB9, 3, 1), 8, kUp8, kTable, Linear(1.800, 0.1), 3},
    {"ITE8718_MEM_GP2021_IOspace801Io",
     kMemory,
     "IT8718",
     "ITE8718_MEM_GP2021Io801",
     kSocket775,
     Field(kGpioPort801, 3, 2),
     4,
     kDown4,
     kTable,
     {2.100, 2.000, 1.900, 1.800},
     0},
    {"ITE8718_MEM_Voltage_2Io",
     kMemory,
     "IT8718",
     "ITE8718_MEM_GP252627Table2",
     kSocket775,
     kB1(7, 5),
     8,
     kUp8,
     kTable,
     {1.580, 1.620, 1.670, 1.720, 1.780, 1.820, 1.870, 1.920},
     2},
    {"ITE8718_MEM_Voltage_1Io", kMemory, "IT8718", "ITE8718_MEM_GP212223Table1", kSocket775,
     kB1(3, 1), 8, kUp8, kTable, Linear(2.000, 0.1), 1},
    {"ITE8716_MEM_Voltage_6Io", kMemory, "IT8716", "ITE8716_MEM_GP262730Table6", kSocket940,
     LowPairHighPin(0xB1, 6, 0xB2, 0), 8, kUp8, kMonitor30x50, kNoTable, 6},
    {"ITE8716_MEM_Voltage_5Io", kMemory, "IT8716", "ITE8716_MEM_GP252627Table5", kSocket940,
     kB1(7, 5), 8, kDown8, kTable,
     ByField(kDown8, 8, {1.956, 2.055, 2.153, 2.251, 2.359, 2.457, 2.555, 2.653}), 5},
    {"ITE8716_MEM_Voltage_4Io", kMemory, "IT8716", "ITE8716_MEM_GP252627Table4", kSocket940,
     kB1(7, 5), 8, kDown8, kTable,
     ByField(kDown8, 8, {1.944, 2.000, 2.045, 2.101, 2.162, 2.218, 2.264, 2.319}), 4},
    {"ITE8716_MEM_Voltage_3Io", kMemory, "IT8716", "ITE8716_MEM_GP252627Table3", kSocket940,
     kB1(7, 5), 8, kDown8, kTable, LinearDown(1.950, 0.05), 3},
    {"ITE8716_MEM_Voltage_2Io",
     kMemory,
     "IT8716",
     "ITE8716_MEM_GP2627Table2",
     kSocket940,
     kB1(7, 6),
     4,
     kUp4,
     kTable,
     {1.950, 2.050, 2.150, 2.250},
     2},
    {"ITE8716_MEM_Voltage_1Io",
     kMemory,
     "IT8716",
     "ITE8716_MEM_GP2627Table1",
     kSocket940,
     kB1(7, 6),
     4,
     kUp4,
     kTable,
     {1.950, 2.000, 2.050, 2.100},
     1},
    {"ITE8712_MEM_Voltage_1Io", kMemory, "IT8712", "ITE8712GPIO07Table1", kAnySocket,
     Field(0xB9, 3, 1), 4, kUp4, kTable, Linear(1.800, 0.1), 1},
    {"ITE8712_MEM_Voltage_4_GP212223Io", kMemory, "IT8712", "ITE8712GPIO07Table4GPIO212223",
     kAnySocket, Field(0xB9, 3, 1), 8, kUp8, kTable, Linear(1.800, 0.1), 4},
    {"ITE8712_MEM_Voltage_3Io", kMemory, "IT8712", "ITE8712GPIO07Table3", kAnySocket, kB1(3, 1), 8,
     kDown8, kTable, LinearDown(1.900, 0.1), 3},
    {"ITE8712_MEM_Voltage_2Io", kMemory, "IT8712", "ITE8712GPIO07Table2", kAnySocket,
     Field(0xB9, 3, 1), 4, kUp4, kTable, Linear(1.850, 0.1), 2},
    // ---- Chipset
    {"ITE8718_CHIP_Voltage_9Io", kChip, "IT8718", "ITE8718_CHIP_GP2726Table9", kAnySocket,
     kB1(7, 6), 4, kUp4, kMonitor20x50, kNoTable, 9},
    {"ITE8718_CHIP_Voltage_8Io", kChip, "IT8718", "ITE8718_CHIP_GP2425Table8", kAnySocket,
     kB1(5, 4), 4, kGray4, kMonitor20x50, kNoTable, 7},
    {"ITE8718_CHIP_Voltage_7Io", kChip, "IT8718", "ITE8718_CHIP_GP2324Table7", kAnySocket,
     kB1(4, 3), 4, kUp4, kMonitor20x50, kNoTable, 7},
    {"ITE8718_CHIP_Voltage_6Io", kChip, "IT8718", "ITE8718_CHIP_GP2627Table6", kAnySocket,
     kB1(7, 6), 4, kGray4, kMonitor20x50, kNoTable, 6},
    {"ITE8718_CHIP_Voltage_5Io",
     kChip,
     "IT8718",
     "ITE8718_CHIP_GP2324Table5",
     kSocket940,
     kB1(4, 3),
     4,
     kUp4,
     kTable,
     {1.140, 1.170, 1.220, 1.260},
     5},
    {"ITE8718_CHIP_Voltage_4Io",
     kChip,
     "IT8718",
     "ITE8718_CHIP_GP2324Table4",
     kSocket775,
     kB1(4, 3),
     4,
     kUp4,
     kTable,
     {1.360, 1.398, 1.434, 1.472},
     4},
    {"ITE8718_CHIP_Voltage_3Io",
     kChip,
     "IT8718",
     "ITE8718_CHIP_GP2324Table3",
     kSocket940,
     kB1(4, 3),
     4,
     kDown4,
     kTable,
     {1.330, 1.290, 1.250, 1.210},
     3},
    {"ITE8718_CHIP_Voltage_2Io",
     kChip,
     "IT8718",
     "ITE8718_CHIP_GP2223Table2",
     kSocket775,
     kB1(3, 2),
     4,
     kUp4,
     kTable,
     {1.300, 1.400, 1.500, 1.600},
     2},
    {"ITE8718_CHIP_Voltage_1Io",
     kChip,
     "IT8718",
     "ITE8718_CHIP_GP2425Table1",
     kSocket775,
     kB1(5, 4),
     4,
     kUp4,
     kTable,
     {1.300, 1.400, 1.500, 1.600},
     1},
    {"ITE8716_CHIP_Voltage_4Io", kChip, "IT8716", "ITE8716_CHIP_GP2425Table4", kSocket940,
     kB1(5, 4), 4, kUp4, kMonitor20x50, kNoTable, 4},
    {"ITE8716_CHIP_Voltage_3Io",
     kChip,
     "IT8716",
     "ITE8716_CHIP_GP2021Table3",
     kSocket940,
     kB1(1, 0),
     4,
     kDown4,
     kTable,
     {1.358, 1.320, 1.278, 1.240},
     3},
    {"ITE8716_CHIP_Voltage_2Io",
     kChip,
     "IT8716",
     "ITE8716_CHIP_GP2021Table2",
     kSocket940,
     kB1(1, 0),
     4,
     kDown4,
     kTable,
     {1.358, 1.320, 1.278, 1.240},
     2},
    {"ITE8716_CHIP_Voltage_1Io",
     kChip,
     "IT8716",
     "ITE8716_CHIP_GP2324Table1",
     kSocket940,
     kB1(4, 3),
     4,
     kDown4,
     kTable,
     {1.360, 1.320, 1.270, 1.240},
     1},
    // ---- FSB
    {"ITE8718_FSB_Voltage_5Io", kFsb, "IT8718", "ITE8718_FSB_GP2627Table5", kAnySocket, kB1(7, 6),
     4, kGray4, kMonitor20x50, kNoTable, 5},
    {"ITE8718_FSB_Voltage_4Io", kFsb, "IT8718", "ITE8718_FSB_GP3031Table4", kAnySocket,
     Field(0xB2, 1, 0), 4, kGray4, kMonitor20x50, kNoTable, 4},
    {"ITE8718_FSB_Voltage_3Io",
     kFsb,
     "IT8718",
     "ITE8718_FSB_GP252627Table3",
     kAnySocket,
     kB1(7, 5),
     8,
     {0, 4, 2, 6, 1, 5, 3, 7},
     kMonitor20x50,
     kNoTable,
     3},
    {"ITE8718_FSB_Voltage_2Io", kFsb, "IT8718", "ITE8718_FSB_GP162021Table2", kAnySocket,
     SplitLevel(0xB0, 6, 0xB1, 0), 8, kUp8, kMonitor20x50, kNoTable, 2},
    {"ITE8718_FSB_Voltage_1Io", kFsb, "IT8718", "ITE8718_FSB_GP2425Table1", kAnySocket, kB1(5, 4),
     4, kGray4, kMonitor20x50, kNoTable, 1},
    {"ITE8716_FSB_Voltage_1Io", kFsb, "IT8716", "ITE8716_FSB_GP2324Table1", kAnySocket, kB1(3, 2),
     4, kUp4, kMonitor20x50, kNoTable, 1},
};

const char* RoleDescription(Role role) {
  switch (role) {
    case kCpu:
      return "Quindrel Jumper Free Over Voltage CPU Controller";
    case kMemory:
      return "Quindrel Jumper Free Over Voltage Memory Controller";
    case kChip:
      return "Quindrel Jumper Free Over Voltage Chip Controller";
    case kFsb:
      return "Quindrel Jumper Free Over Voltage FSB Controller";
  }
  return "";
}

class SuperIoGpioVoltage final : public VoltageControl {
 public:
  SuperIoGpioVoltage(const GpioRow& row, const Env& env)
      : row_(row), env_(env), description_(RoleDescription(row.role)) {
    if (row_.tableNumber != 0) description_ += " Table " + std::to_string(row_.tableNumber);
  }

  Role GetRole() const override { return row_.role; }
  const char* ClassName() const override { return row_.className; }
  const char* ChipName() const override { return row_.chipName; }
  const char* Description() const override { return description_.c_str(); }

  // The board says it wires the pins so (its section's flag), for the processor family the
  // wiring was made for.
  bool Detect() override {
    if (!env_.machine.BoardBool(row_.settingsKey)) return false;
    return row_.socket == kAnySocket || env_.machine.CpuSocket == row_.socket;
  }

  hw::Status StepUp() override { return Step(+1); }
  hw::Status StepDown() override { return Step(-1); }
  hw::Status RestoreDefault() override { return WriteLevel(row_.up[0]); }

  hw::Result<Reading> ReadVoltage(Settle settle) override {
    Reading reading;
    if (row_.readBack != kTable && env_.meter) {
      if (settle == Settle::kWait) os::Clock::Sleep(SettleMs(row_.readBack));
      const hw::Result<double> measured = env_.meter->ReadVolt(MonitorInput(row_.role));
      if (!measured) return measured.error();
      reading.volts = *measured;
    }
    const hw::Result<uint8_t> level = ReadLevel();
    if (!level) return level.error();
    // A pattern the wiring does not use has no nominal voltage.
    if (row_.readBack == kTable && Position(*level) >= 0) reading.volts = row_.byField[*level];
    reading.atDefault = *level == row_.up[0];
    return reading;
  }

 private:
  bool InSuperIo(const PinGroup& g) const { return g.reg != kGpioPort801; }
  bool NeedsSuperIo() const {
    return std::any_of(row_.pins.groups.begin(), row_.pins.groups.begin() + row_.pins.count,
                       [this](const PinGroup& g) { return InSuperIo(g); });
  }

  // The position of `level` in the up order; -1 when the wiring does not use that pattern.
  int Position(uint8_t level) const {
    for (uint8_t i = 0; i < row_.levels; ++i)
      if (row_.up[i] == level) return i;
    return -1;
  }

  hw::Status Step(int direction) {
    const hw::Result<uint8_t> level = ReadLevel();
    if (!level) return level.error();
    const int at = Position(*level);
    if (at < 0) return hw::Error::kRefused;  // pins in a pattern the wiring does not use
    const int to = std::clamp(at + direction, 0, row_.levels - 1);
    if (to == at) return {};  // at the end of the order: nothing to write
    return WriteLevel(row_.up[static_cast<size_t>(to)]);
  }

  // The pins' level, read between one entry and one exit.
  hw::Result<uint8_t> ReadLevel() {
    std::optional<hw::SuperIoSession> session;
    if (NeedsSuperIo()) {
      auto entered = EnterGpio();
      if (!entered) return entered.error();
      session.emplace(std::move(*entered));
    }
    unsigned level = 0;
    for (size_t i = 0; i < row_.pins.count; ++i) {
      const PinGroup& g = row_.pins.groups[i];
      const hw::Result<uint8_t> value = InSuperIo(g) ? session->Read(static_cast<uint8_t>(g.reg))
                                                     : env_.hw.Io().ReadPortByte(g.reg);
      if (!value) return value.error();
      level |= static_cast<unsigned>((*value & g.Mask()) >> g.shift) << g.levelShift;
    }
    return static_cast<uint8_t>(level);
  }

  // Puts `level` on the pins: every register read first, then each written with its level bits
  // replaced, all between one entry and one exit. A level across two registers is never left
  // half written because the second register could not be read.
  hw::Status WriteLevel(uint8_t level) {
    std::optional<hw::SuperIoSession> session;
    if (NeedsSuperIo()) {
      auto entered = EnterGpio();
      if (!entered) return entered.error();
      session.emplace(std::move(*entered));
    }
    std::array<uint8_t, 2> values{};
    for (size_t i = 0; i < row_.pins.count; ++i) {
      const PinGroup& g = row_.pins.groups[i];
      const hw::Result<uint8_t> value = InSuperIo(g) ? session->Read(static_cast<uint8_t>(g.reg))
                                                     : env_.hw.Io().ReadPortByte(g.reg);
      if (!value) return value.error();
      const auto bits = static_cast<uint8_t>(((level >> g.levelShift) << g.shift) & g.Mask());
      values[i] = static_cast<uint8_t>((*value & ~g.Mask()) | bits);
    }
    for (size_t i = 0; i < row_.pins.count; ++i) {
      const PinGroup& g = row_.pins.groups[i];
      const hw::Status s = InSuperIo(g) ? session->Write(static_cast<uint8_t>(g.reg), values[i])
                                        : env_.hw.Io().WritePortByte(g.reg, values[i]);
      if (!s) return s;
    }
    return session ? session->Exit() : hw::Status{};
  }

  hw::Result<hw::SuperIoSession> EnterGpio() {
    auto session = env_.hw.SuperIo().Enter(hw::SuperIoKey::kIte);
    if (!session) return session.error();
    if (hw::Status s = session->SelectDevice(kGpioDevice); !s) return s.error();
    return session;
  }

  const GpioRow& row_;
  Env env_;
  std::string description_;
};

}  // namespace

std::unique_ptr<VoltageControl> CreateSuperIoVoltage(std::string_view className, const Env& env) {
  for (const GpioRow& row : kRows)
    if (className == row.className) return std::make_unique<SuperIoGpioVoltage>(row, env);
  return nullptr;
}

}  // namespace volt
