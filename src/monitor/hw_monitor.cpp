/*
 * Finds and reads the environment controller of a Super I/O chip. A constant table holds one row
 * per chip model, and each row points to a register layout, a fan-counter kind and the board's
 * dividers. CreateHwMonitor finds a row by class name and builds an ISAHwMonitorIo. Detect must
 * succeed before any sensor read, because only it sets the index/data ports. Until then ReadIsaReg
 * reports kNotSupported. Each read checks the 1-based input number, maps it to a slot, reads
 * registers through the port pair and turns the raw counts into degrees, RPM or volts.
 */
#include "monitor/hw_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "machine/rounding.h"

namespace monitor {
namespace {

// ---- The configuration side ------------------------------------------------------------------

constexpr uint8_t kChipIdRegisters[] = {0x20, 0x21, 0x22};
// Logical device 4, the environment controller, and its I/O base.
constexpr uint8_t kEnvironmentDevice = 0x04;
// Read after SelectDevice picks logical device 4; Detect joins them as high << 8 | low.
constexpr uint8_t kBaseHigh = 0x60, kBaseLow = 0x61;
// The controller's index and data ports, from its base.
constexpr uint16_t kIndexOffset = 5, kDataOffset = 6;

// ---- The environment controller's registers --------------------------------------------------

struct LayoutRegisters {
  // Indexed by Slot(n), so temperature n reads entry n - 1.
  std::array<uint8_t, kTemperatures> temperature;
  // Voltage input n reads entry n - 1; on ITE, input 8 reads 0x28 and input 9 reads 0x27.
  std::array<uint8_t, kVoltageInputs> voltage;
  // Inputs (bit n - 1) the chip halves inside, so that a 3.3 V-class rail fits its range.
  uint16_t halvedInputs;
};
constexpr LayoutRegisters kIteRegisters{
    {0x29, 0x2A, 0x2B}, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x28, 0x27}, 0};
// The halved mask sets bits 2, 7 and 8, so ReadVolt doubles the counts of inputs 3, 8 and 9.
constexpr LayoutRegisters kFintekRegisters{{0x72, 0x74, 0x76},
                                           {0x21, 0x22, 0x20, 0x23, 0x24, 0x25, 0x26, 0x28, 0x27},
                                           1u << 2 | 1u << 7 | 1u << 8};
// Every layout other than kFintek uses the ITE registers.
const LayoutRegisters& RegistersOf(Layout layout) {
  return layout == Layout::kFintek ? kFintekRegisters : kIteRegisters;
}

// ITE tachometers: the counts (8-bit, or the low byte of a 16-bit count), their high bytes,
// the divisor register and the 16-bit enables of the chips that can switch.
constexpr std::array<uint8_t, kFans> kIteFanCount{0x0D, 0x0E, 0x0F};
// Read only when the count is 16 bits wide.
constexpr std::array<uint8_t, kFans> kIteFanCountHigh{0x18, 0x19, 0x1A};
// Holds the divisor fields decoded at the end of ReadFan.
constexpr uint8_t kIteFanDivisor = 0x0B;
// Bit i enables the 16-bit count of fan i + 1, consulted only for kSwitchable chips.
constexpr uint8_t kIteFan16BitEnable = 0x0C;
// Fintek tachometers: high and low byte of each 16-bit count.
constexpr std::array<uint8_t, kFans> kFintekFanHigh{0xA0, 0xB0, 0xC0};
constexpr std::array<uint8_t, kFans> kFintekFanLow{0xA1, 0xB1, 0xC1};

// The tachometer clock over the pulses counted per revolution.
constexpr int32_t kIteFanClock = 1350000;
// Example: a count of 675 gives 675000 / 675 = 1000 RPM.
constexpr int32_t kIteFanClockNoDivisor = 675000;
// Example: a Fintek count of 1500 gives 1500000 / 1500 = 1000 RPM.
constexpr int32_t kFintekFanClock = 1500000;
// A Fintek count at or above this reads as 0 RPM.
constexpr uint16_t kFintekFanNoSignal = 0x0FFF;
// An all-ones count, at the width actually read, means the fan is stopped and reads 0.
constexpr uint16_t kCount8Stopped = 0xFF, kCount16Stopped = 0xFFFF;

// Divisor fields of register 0x0B: fan 1 bits 2-0, fan 2 bits 5-3 (powers of two); fan 3 bit 6
// chooses 8 over 2.
constexpr uint8_t kDivisorFieldMask = 0x07;
// Example: a register value of 0x4B gives fan 1 field 011 (divisor 8), fan 2 field 001 (divisor
// 2), and bit 6 set (fan 3 divisor 8).
constexpr unsigned kFan2DivisorShift = 3;
constexpr uint8_t kFan3DivisorBit = 0x40;
constexpr int32_t kFan3DivisorSet = 8, kFan3DivisorClear = 2;

// A temperature byte with bit 7 set (ITE: no sensor) or at most this many degrees is no reading;
// the monitor shows a room temperature instead.
constexpr uint8_t kIteNoSensorBit = 0x80;
// A byte of 20 or less reads as kTemperatureAbsent, as does an ITE byte with bit 7 set.
constexpr uint8_t kTemperatureFloor = 20;
constexpr double kTemperatureAbsent = 22.0;

// The negative-rail inputs sense V through Rtop against the chip's 4.096 V reference.
constexpr double kNegativeReference = 4.096;
// Readings are rounded to three decimals, as the monitor shows them.
constexpr int kDecimals = 3;

// ---- The models -------------------------------------------------------------------------------

constexpr Divider kDirect{0, 0};
// Inputs in order 1-9; ReadVolt multiplies by (top + bottom) / bottom, so {30, 10} scales by 4 and
// {68, 100} by 1.68.
constexpr Dividers kIteDividers{kDirect,   kDirect,   kDirect, {68, 100}, {30, 10},
                                {232, 56}, {121, 56}, kDirect, {68, 100}};
// Unlike kIteDividers, inputs 6 and 7 are direct here; every Table2 row passes negative as false.
constexpr Dividers kIteTable2Dividers{kDirect, kDirect, kDirect, {68, 100}, {30, 10},
                                      kDirect, kDirect, kDirect, {68, 100}};
constexpr Dividers kFintekDividers{kDirect,    kDirect, kDirect, kDirect, {200, 20},
                                   {100, 100}, kDirect, kDirect, kDirect};
// Replaces input 3's divider in the constructor when the row and board call for it.
constexpr Divider kBoardInput3Divider{10, 10};
// Each row that sets these bits uses kIteDividers, which gives both inputs a non-zero divider.
constexpr uint16_t kNegativeRails = 1u << 5 | 1u << 6;  // inputs 6 and 7

// Example: a raw count of 200 is 200 × 0.016 = 3.2 V before the divider.
constexpr double kIteLsb = 0.016, kFintekLsb = 0.008;
constexpr const char* kIteDescription = "ITE Environment Control Low Pin Count Input/Output";
constexpr const char* kIteTable2Description =
    "ITE Environment Control Low Pin Count Input/Output Table2";

using hw::SuperIoKey;
// Shared builder for ITE rows: the identification is {0x87, id, id3}, and it is three bytes long
// only when id3 is non-zero.
constexpr MonitorRow Ite(const char* cls, const char* chip, const char* description,
                         const char* key, uint8_t id, FanCounter fans, const Dividers& dividers,
                         bool negative, bool input3FollowsBoard = false, uint8_t id3 = 0) {
  return MonitorRow{cls,
                    chip,
                    description,
                    key,
                    SuperIoKey::kIte,
                    {0x87, id, id3},
                    static_cast<uint8_t>(id3 ? 3 : 2),
                    Layout::kIte,
                    fans,
                    kIteLsb,
                    dividers,
                    negative ? kNegativeRails : uint16_t{0},
                    input3FollowsBoard};
}

using enum FanCounter;
// Several rows share one identification and are told apart only by the enabling key. A keyless row
// therefore matches any board its keyed variant matches.
const MonitorRow kMonitors[] = {
    Ite("IT8720FIo", "IT8720F", kIteTable2Description, nullptr, 0x20, k16BitNoDivisor,
        kIteTable2Dividers, false),
    {"F71887FIo",
     "F71887F",
     "Fintek Environment Control Low Pin Count Input/Output",
     nullptr,
     SuperIoKey::kFintek,
     {0x05, 0x41, 0},
     2,
     Layout::kFintek,
     kFintek,
     kFintekLsb,
     kFintekDividers,
     0,
     false},
    Ite("IT8718FTable2Io", "IT8718F", kIteTable2Description, "IT8718Table2", 0x18, k16Bit,
        kIteTable2Dividers, false),
    Ite("IT8712FTable2Io", "IT8712F", kIteDescription, "IT8712Table2", 0x12, kSwitchable,
        kIteDividers, false),
    Ite("IT8712FIo", "IT8712F", kIteDescription, nullptr, 0x12, kSwitchable, kIteDividers, true),
    Ite("IT8716FTable2Io", "IT8716F", kIteTable2Description, "IT8716Table2", 0x16, kSwitchable,
        kIteTable2Dividers, false),
    Ite("IT8716FIo", "IT8716F", kIteDescription, "IT8716Table1", 0x16, kSwitchable, kIteDividers,
        true, true),
    Ite("IT8726FIo", "IT8726F", kIteDescription, "IT8726Table1", 0x26, k8Bit, kIteDividers, true,
        true),
    Ite("IT8718FIo", "IT8718F", kIteDescription, nullptr, 0x18, k16Bit, kIteDividers, true, true),
    Ite("IT8705FIo", "IT8705F", kIteDescription, nullptr, 0x05, k8Bit, kIteDividers, true, false,
        0x02),
    Ite("IT8705F_GXSIo", "IT8705F-GXS", kIteDescription, nullptr, 0x05, k8Bit, kIteDividers, true,
        false, 0x03),
    Ite("IT8722FIo", "IT8722F", kIteDescription, "IT8722Table1", 0x22, k8Bit, kIteDividers, true),
};

// Boards that feed +3.3 V to input 3 through a 10/10 divider.
constexpr std::string_view kInput3DividedBoards[] = {"ZPH", "ZPHELT", "YRK", "YRKK",
                                                     "YRD", "ZPHA",   "YRKT"};

// The fixed display order is not input order: V12 reads input 5 and V5 reads input 4.
constexpr Sensor kSensors[] = {
    {"TempSensor1Label", SensorKind::kTemperature, 1},
    {"TempSensor2Label", SensorKind::kTemperature, 2},
    {"TempSensor3Label", SensorKind::kTemperature, 3},
    {"Fan1Label", SensorKind::kFan, 1},
    {"Fan2Label", SensorKind::kFan, 2},
    {"Fan3Label", SensorKind::kFan, 3},
    {"VcoreALabel", SensorKind::kVoltage, 1},
    {"VcoreBLabel", SensorKind::kVoltage, 2},
    {"V33Label", SensorKind::kVoltage, 3},
    {"V12Label", SensorKind::kVoltage, 5},
    {"V5Label", SensorKind::kVoltage, 4},
    {"VBATLabel", SensorKind::kVoltage, 8},
    {"V5VSBLabel", SensorKind::kVoltage, 9},
    {"VN12Label", SensorKind::kVoltage, 6},
    {"VN5Label", SensorKind::kVoltage, 7},
};

// Input numbers are 1-based, so 0 and count + 1 are both rejected.
bool InRange(int n, int count) {
  return n >= 1 && n <= count;
}
// Used only after InRange has passed, so the result is always a valid array index.
size_t Slot(int n) {
  return static_cast<size_t>(n - 1);
}

}  // namespace

std::span<const MonitorRow> MonitorRows() {
  return kMonitors;
}

// Exact name comparison; the first matching row wins.
const MonitorRow* FindMonitorRow(std::string_view className) {
  for (const MonitorRow& row : kMonitors)
    if (className == row.className) return &row;
  return nullptr;
}

std::span<const Sensor> Sensors() {
  return kSensors;
}

// ---- ISAIo
// ---------------------------------------------------------------------------------------

hw::Result<uint8_t> ISAIo::ReadIsaReg(uint8_t index) const {
  // The ports stay zero until Detect calls SetPorts.
  if (indexPort_ == 0) return hw::Error::kNotSupported;
  return io_.ReadIndexed(indexPort_, dataPort_, index);
}

hw::Status ISAIo::WriteIsaReg(uint8_t index, uint8_t value) const {
  if (indexPort_ == 0) return hw::Error::kNotSupported;
  return io_.WriteIndexed(indexPort_, dataPort_, index, value);
}

// ---- The monitor
// ---------------------------------------------------------------------------------

ISAHwMonitorIo::ISAHwMonitorIo(const MonitorRow& row, machine::MachineState& machine,
                               hw::HardwareContext& hw)
    : ISAIo(hw.Io()), row_(row), machine_(machine), hw_(hw), dividers_(row.dividers) {
  // The board section must equal one of the listed names exactly.
  if (row_.input3FollowsBoard &&
      std::find(std::begin(kInput3DividedBoards), std::end(kInput3DividedBoards),
                machine_.BoardSection) != std::end(kInput3DividedBoards))
    dividers_[2] = kBoardInput3Divider;
}

bool ISAHwMonitorIo::Detect() {
  // BoardInt defaults to 0, so a row whose key is absent or zero is never detected.
  if (row_.enablingKey && machine_.BoardInt(row_.enablingKey, 0) == 0) return false;
  auto session = hw_.SuperIo().Enter(row_.key);
  if (!session) return false;
  // Compares only the first idLength bytes; any mismatch or failed read ends detection.
  for (size_t i = 0; i < row_.idLength; ++i) {
    const hw::Result<uint8_t> id = session->Read(kChipIdRegisters[i]);
    if (!id || *id != row_.id[i]) return false;  // the session leaves configuration mode
  }
  if (!session->SelectDevice(kEnvironmentDevice)) return false;
  const hw::Result<uint8_t> high = session->Read(kBaseHigh);
  const hw::Result<uint8_t> low = session->Read(kBaseLow);
  // A failed Exit from configuration mode also fails detection.
  if (!high || !low || !session->Exit()) return false;
  const auto base = static_cast<uint16_t>(*high << 8 | *low);
  // Ports stay unset, so every later read reports kNotSupported.
  if (base == 0) return false;  // the BIOS left the controller off
  // An operating-system driver (it87, f71882fg) that claimed the controller's ports writes its
  // index register with no lock shared with this program: one of our reads between its index
  // and data accesses would send its write to another register. Its controller is left alone.
  const auto indexPort = static_cast<uint16_t>(base + kIndexOffset);
  // Claimed ports are reported and left unset, so this monitor reads nothing.
  if (const auto owner = hw_.Driver().IoPortClaim(indexPort)) {
    char at[8];
    std::snprintf(at, sizeof at, "0x%04X", base);
    hw_.NoteLeftAlone("the operating system's " + *owner + " driver drives the " + row_.chipName +
                      " hardware monitor at " + at +
                      "; velotune leaves it alone and measures no voltage (unload the driver "
                      "to let velotune read it)");
    return false;
  }
  SetPorts(static_cast<uint16_t>(base + kIndexOffset), static_cast<uint16_t>(base + kDataOffset));
  return true;
}

hw::Result<double> ISAHwMonitorIo::ReadTemp(int n) {
  if (!InRange(n, kTemperatures)) return hw::Error::kNotSupported;
  const hw::Result<uint8_t> t = ReadIsaReg(RegistersOf(row_.layout).temperature[Slot(n)]);
  if (!t) return t.error();
  const bool noSensor = row_.layout == Layout::kIte && (*t & kIteNoSensorBit) != 0;
  // Example: a byte of 45 reads 45.0, while a byte of 20 reads 22.0.
  if (noSensor || *t <= kTemperatureFloor) return kTemperatureAbsent;
  return machine::RoundTo(static_cast<double>(*t), kDecimals);
}

hw::Result<int32_t> ISAHwMonitorIo::ReadFan(int n) {
  if (!InRange(n, kFans)) return hw::Error::kNotSupported;
  const size_t i = Slot(n);
  // The count's bytes and the divisor that goes with them, in one hold.
  auto hold = lock_.Acquire();
  // A failed acquire is returned as the read's error.
  if (!hold) return hold.error();

  if (row_.fans == FanCounter::kFintek) {
    const hw::Result<uint8_t> high = ReadIsaReg(kFintekFanHigh[i]);
    // The low byte is read only if the high byte succeeded; otherwise the high byte's error flows
    // through.
    const hw::Result<uint8_t> low = high ? ReadIsaReg(kFintekFanLow[i]) : high;
    if (!low) return low.error();
    const int32_t count = *high << 8 | *low;
    // Integer division, so 1500000 / 1501 truncates to 999.
    return count > 0 && count < kFintekFanNoSignal ? kFintekFanClock / count : 0;
  }

  const hw::Result<uint8_t> low = ReadIsaReg(kIteFanCount[i]);
  if (!low) return low.error();
  bool wide = row_.fans == FanCounter::k16Bit || row_.fans == FanCounter::k16BitNoDivisor;
  if (row_.fans == FanCounter::kSwitchable) {
    const hw::Result<uint8_t> enable = ReadIsaReg(kIteFan16BitEnable);
    if (!enable) return enable.error();
    // Width is decided per fan from its own enable bit.
    wide = (unsigned{*enable} >> i & 1u) != 0;
  }
  int32_t count = *low;
  if (wide) {
    const hw::Result<uint8_t> high = ReadIsaReg(kIteFanCountHigh[i]);
    if (!high) return high.error();
    count |= *high << 8;
  }
  // A zero count would divide by zero below, so it reads as 0 RPM like a stopped fan.
  if (count == 0 || count == (wide ? kCount16Stopped : kCount8Stopped)) return 0;
  if (row_.fans == FanCounter::k16BitNoDivisor) return kIteFanClockNoDivisor / count;

  const hw::Result<uint8_t> divisors = ReadIsaReg(kIteFanDivisor);
  if (!divisors) return divisors.error();
  int32_t divisor = 0;
  // k16Bit chips use fan 1's field for all three fans.
  if (row_.fans == FanCounter::k16Bit || n == 1)
    divisor = 1 << (*divisors & kDivisorFieldMask);
  else if (n == 2)
    divisor = 1 << (*divisors >> kFan2DivisorShift & kDivisorFieldMask);
  else
    divisor = *divisors & kFan3DivisorBit ? kFan3DivisorSet : kFan3DivisorClear;
  // Example: a count of 135 with divisor 2 gives 1350000 / 135 / 2 = 5000 RPM.
  return kIteFanClock / count / divisor;
}

hw::Result<double> ISAHwMonitorIo::ReadVolt(int n) {
  if (!InRange(n, kVoltageInputs)) return hw::Error::kNotSupported;
  const size_t i = Slot(n);
  const Divider d = dividers_[i];
  const bool negative = (unsigned{row_.negativeInputs} >> i & 1u) != 0;
  // Without a divider the reference correction cannot be applied.
  if (negative && (d.top == 0 || d.bottom == 0)) return hw::Error::kNotSupported;

  const LayoutRegisters& regs = RegistersOf(row_.layout);
  const hw::Result<uint8_t> raw = ReadIsaReg(regs.voltage[i]);
  if (!raw) return raw.error();
  double counts = *raw;
  // Example: on Fintek, input 3's raw 165 becomes 330 × 0.008 = 2.64 V.
  if (unsigned{regs.halvedInputs} >> i & 1u) counts *= 2;
  double volts = counts * row_.adcLsb;
  if (negative) {
    // Example: raw 100 on input 6 with {232, 56} gives 1.6 × 288 / 56 − 232 × 4.096 / 56 = 8.229 −
    // 16.969 ≈ −8.741 V.
    volts = volts * (d.top + d.bottom) / d.bottom - d.top * kNegativeReference / d.bottom;
  } else if (d.bottom != 0) {
    volts = volts * (d.top + d.bottom) / d.bottom;
  }
  return machine::RoundTo(volts, kDecimals);
}

std::unique_ptr<ISAHwMonitorIo> CreateHwMonitor(std::string_view className,
                                                machine::MachineState& machine,
                                                hw::HardwareContext& hw) {
  const MonitorRow* row = FindMonitorRow(className);
  // The new monitor is not yet detected; the caller must call Detect before reading.
  return row ? std::make_unique<ISAHwMonitorIo>(*row, machine, hw) : nullptr;
}

}  // namespace monitor
