#include "sim/hwmon.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "os/clock.h"

namespace sim {
namespace {

// Voltage inputs: 0x20-0x28, one count per ADC step; the ADC saturates at full scale.
constexpr uint8_t kFirstVoltage = 0x20;
constexpr double kIteAdcLsb = 0.016;
constexpr double kFintekAdcLsb = 0.008;
constexpr double kAdcFullScale = 0xFF;
// The reference a negative rail's divider is pulled up to (ITE).
constexpr double kNegativeReference = 4.096;
// Fintek inputs 0x20 (+3.3 V), 0x27 (standby 3.3 V) and 0x28 (VBAT) are halved inside the chip.
constexpr std::array<bool, kAdcInputCount> kFintekHalved{true,  false, false, false, false,
                                                         false, false, true,  true};
constexpr double kFintekInternalDivider = 2.0;

// Temperatures, signed degrees C; an open sensor reads the code below.
constexpr std::array<uint8_t, 3> kIteTemperatures{0x29, 0x2A, 0x2B};
constexpr std::array<uint8_t, 3> kFintekTemperatures{0x72, 0x74, 0x76};
constexpr uint8_t kOpenSensor = 0x80;
constexpr double kHottestReading = 127.0, kColdestReading = -127.0;

// ITE fan tachometers: the count's low byte (or the 8-bit count) at 0x0D-0x0F, the high byte at
// 0x18-0x1A; divisors at 0x0B (fan 1 bits 2-0 and fan 2 bits 5-3 as powers of two, fan 3 bit 6:
// 8, else 2); 0x0C bits 2-0 switch fans to 16-bit counting where the chip can.
constexpr uint8_t kFanDivisorRegister = 0x0B;
constexpr uint8_t kFan16BitRegister = 0x0C;
constexpr std::array<uint8_t, 3> kFanCountLow{0x0D, 0x0E, 0x0F};
constexpr std::array<uint8_t, 3> kFanCountHigh{0x18, 0x19, 0x1A};
constexpr uint8_t kFan1DivisorShift = 0, kFan2DivisorShift = 3, kDivisorExponentMask = 0x07;
constexpr uint8_t kFan3DivideBy8 = 0x40;
constexpr unsigned kFan3Divisor8 = 8, kFan3Divisor2 = 2;
constexpr uint8_t kFan16BitMask = 0x07;
constexpr double kIteFanClock = 1350000.0;
constexpr double kIte16BitFanClock = 675000.0;  // counters without divisor
constexpr uint16_t k8BitCountMax = 0xFF, k16BitCountMax = 0xFFFF;

// Fintek fan counts: high byte at 0xA0, 0xB0, 0xC0, low byte at the next register.
constexpr std::array<uint8_t, 3> kFintekFanCountHigh{0xA0, 0xB0, 0xC0};
constexpr double kFintekFanClock = 1500000.0;
constexpr uint16_t kFintekFanAbsent = 0x0FFF;

// How the board warms: the processor with its clock and the square of its core voltage, the
// case a little with the processor, the chipset with the FSB and the square of its voltage.
constexpr double kCpuIdleC = 28.0, kCpuCPerMHz = 0.006, kReferenceVcore = 1.30;
constexpr double kSystemIdleC = 25.0, kSystemCPerMHz = 0.002;
constexpr double kChipsetIdleC = 30.0, kChipsetCPerFsbMHz = 0.05, kReferenceVchip = 1.25;
// The CPU fan runs at its floor up to a temperature and speeds up above it; the system and
// chipset fans run steadily.
constexpr double kCpuFanFloorRpm = 1500.0, kCpuFanFloorC = 30.0, kCpuFanRpmPerC = 40.0;
constexpr double kSystemFanRpm = 1200.0, kChipsetFanRpm = 2400.0;
enum Sensor : size_t { kCpu, kSystem, kChipset };

uint8_t High(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}
uint8_t Low(uint16_t v) {
  return static_cast<uint8_t>(v);
}

// A counter that counts a fixed clock for one revolution (`clock` / RPM counts), saturating at
// `max` when the fan turns too slowly or not at all.
uint16_t Count(double clock, double rpm, uint16_t max) {
  if (rpm <= 0.0) return max;
  return static_cast<uint16_t>(std::clamp(std::round(clock / rpm), 1.0, static_cast<double>(max)));
}

}  // namespace

EnvironmentController::EnvironmentController(EnvironmentKind kind, const EnvironmentDef& def,
                                             SensedBoard board)
    : kind_(kind),
      def_(def),
      board_(std::move(board)),
      fanDivisors_(def.fanDivisors),
      fan16Bit_(def.fan16Bit) {}

uint8_t EnvironmentController::In(uint16_t port) {
  return port == IndexPort() ? index_ : Register(index_);
}

void EnvironmentController::Out(uint16_t port, uint8_t value) {
  if (port == IndexPort()) {
    index_ = value;
    return;
  }
  // Everything but the ITE fan configuration is a reading (or not modelled).
  if (kind_ == EnvironmentKind::kFintek) return;
  if (index_ == kFanDivisorRegister) fanDivisors_ = value;
  if (index_ == kFan16BitRegister) fan16Bit_ = value;
}

void EnvironmentController::SetWritableRegisters(const std::array<uint8_t, 2>& regs) {
  fanDivisors_ = regs[0];
  fan16Bit_ = regs[1];
}

void EnvironmentController::Reset() {
  index_ = 0;
  fanDivisors_ = def_.fanDivisors;
  fan16Bit_ = def_.fan16Bit;
}

uint8_t EnvironmentController::Register(uint8_t reg) const {
  if (reg >= kFirstVoltage && reg < kFirstVoltage + kAdcInputCount)
    return ReadVoltage(reg - kFirstVoltage);
  return kind_ == EnvironmentKind::kFintek ? ReadFintek(reg) : ReadIte(reg);
}

uint8_t EnvironmentController::ReadIte(uint8_t reg) const {
  if (reg == kFanDivisorRegister) return fanDivisors_;
  if (reg == kFan16BitRegister) return fan16Bit_;
  for (size_t i = 0; i < kIteTemperatures.size(); ++i)
    if (reg == kIteTemperatures[i]) return ReadTemperature(i);
  for (size_t fan = 0; fan < kFanCountLow.size(); ++fan) {
    if (reg == kFanCountLow[fan]) return Low(FanCount(fan));
    // Chips with 8-bit counters have no high bytes.
    if (reg == kFanCountHigh[fan] && kind_ != EnvironmentKind::kIte8BitFans)
      return High(FanCount(fan));
  }
  return 0;
}

uint8_t EnvironmentController::ReadFintek(uint8_t reg) const {
  for (size_t i = 0; i < kFintekTemperatures.size(); ++i)
    if (reg == kFintekTemperatures[i]) return ReadTemperature(i);
  for (size_t fan = 0; fan < kFintekFanCountHigh.size(); ++fan) {
    if (reg == kFintekFanCountHigh[fan]) return High(FanCount(fan));
    if (reg == kFintekFanCountHigh[fan] + 1) return Low(FanCount(fan));
  }
  return 0;
}

// The input sees the rail through the board's divider (a negative rail's pulled up to the
// reference) and, on the Fintek, its own halving; the ADC counts it in steps of its LSB.
uint8_t EnvironmentController::ReadVoltage(size_t input) const {
  const AdcInput& in = def_.adc[input];
  if (!in.wired) return 0;
  const double volts = board_.rails->Volts(in.rail, os::Clock::NowMs());
  double sensed = volts;
  const double total = in.rTop + in.rBottom;
  if (in.rBottom > 0.0 && total > 0.0)
    sensed = in.negative ? (volts * in.rBottom + in.rTop * kNegativeReference) / total
                         : volts * in.rBottom / total;
  double lsb = kIteAdcLsb;
  if (kind_ == EnvironmentKind::kFintek) {
    lsb = kFintekAdcLsb;
    if (kFintekHalved[input]) sensed /= kFintekInternalDivider;
  }
  return static_cast<uint8_t>(std::clamp(std::round(sensed / lsb), 0.0, kAdcFullScale));
}

double EnvironmentController::Temperature(size_t sensor) const {
  const double now = os::Clock::NowMs();
  const double fsb = board_.fsbMHz();
  const double cpuMHz = fsb * board_.cpuMultiplier;
  switch (sensor) {
    case kCpu: {
      const double v = board_.rails->Volts(Rail::kVcore, now) / kReferenceVcore;
      return kCpuIdleC + kCpuCPerMHz * cpuMHz * v * v;
    }
    case kSystem:
      return kSystemIdleC + kSystemCPerMHz * cpuMHz;
    default: {
      const double v = board_.rails->Volts(Rail::kVchip, now) / kReferenceVchip;
      return kChipsetIdleC + kChipsetCPerFsbMHz * fsb * v * v;
    }
  }
}

uint8_t EnvironmentController::ReadTemperature(size_t sensor) const {
  if (sensor >= def_.temperatureSensors) return kOpenSensor;
  const double c = std::clamp(std::round(Temperature(sensor)), kColdestReading, kHottestReading);
  return static_cast<uint8_t>(static_cast<int8_t>(c));
}

double EnvironmentController::FanRpm(size_t fan) const {
  switch (fan) {
    case kCpu:
      return kCpuFanFloorRpm + kCpuFanRpmPerC * std::max(0.0, Temperature(kCpu) - kCpuFanFloorC);
    case kSystem:
      return kSystemFanRpm;
    default:
      return def_.thirdFan ? kChipsetFanRpm : 0.0;
  }
}

bool EnvironmentController::Fan16Bit(size_t fan) const {
  switch (kind_) {
    case EnvironmentKind::kIte8BitFans:
      return false;
    case EnvironmentKind::kIteSwitchableFans:
      return (fan16Bit_ & kFan16BitMask & (1u << fan)) != 0;
    default:
      return true;
  }
}

uint16_t EnvironmentController::FanCount(size_t fan) const {
  const double rpm = FanRpm(fan);
  if (kind_ == EnvironmentKind::kFintek) return Count(kFintekFanClock, rpm, kFintekFanAbsent);
  if (kind_ == EnvironmentKind::kIte16BitFans) return Count(kIte16BitFanClock, rpm, k16BitCountMax);
  unsigned divisor = 0;
  if (kind_ == EnvironmentKind::kIte16BitFansDivisor || fan == 0)
    divisor = 1u << ((fanDivisors_ >> kFan1DivisorShift) & kDivisorExponentMask);
  else if (fan == 1)
    divisor = 1u << ((fanDivisors_ >> kFan2DivisorShift) & kDivisorExponentMask);
  else
    divisor = (fanDivisors_ & kFan3DivideBy8) ? kFan3Divisor8 : kFan3Divisor2;
  return Count(kIteFanClock / divisor, rpm, Fan16Bit(fan) ? k16BitCountMax : k8BitCountMax);
}

}  // namespace sim
