// The environment controller (hardware monitor) of the board's Super I/O chip, written from the
// ITE and Fintek register descriptions: voltage ADC inputs wired to the board's supply rails
// through its resistor dividers, temperature sensors and fan tachometer counters, read through
// the index/data port pair at base + 5 and base + 6. The sensors follow the board's load: the
// processor warms with its clock and the square of its core voltage, the CPU fan speeds up
// with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "sim/devices.h"
#include "sim/rails.h"

namespace sim {

// The register layout and fan counters of an environment controller, one per chip behaviour.
enum class EnvironmentKind : uint8_t {
  kIte8BitFans,          // 8-bit counts at 0x0D-0x0F, divisors in 0x0B
  kIteSwitchableFans,    // 0x0C bits 2-0 switch each fan to 16-bit counts (high at 0x18-0x1A)
  kIte16BitFansDivisor,  // 16-bit counts; 0x0B bits 2-0 divide all three fans
  kIte16BitFans,         // 16-bit counts of 675000 / RPM, no divisor
  kFintek,               // Fintek layout: 8 mV ADC, 16-bit counts of 1500000 / RPM
};

// One ADC input: the rail it watches and the board's divider in front of it (top and bottom
// resistor; 0/0 is a direct connection). A negative rail's divider is referenced to the
// chip's 4.096 V, so that the input sees a positive voltage.
struct AdcInput {
  bool wired = false;  // an unwired input is grounded and reads 0
  Rail rail = Rail::kVcore;
  double rTop = 0.0, rBottom = 0.0;
  bool negative = false;
};

constexpr AdcInput Direct(Rail rail) {
  return {.wired = true, .rail = rail};
}
constexpr AdcInput Divided(Rail rail, double rTop, double rBottom) {
  return {.wired = true, .rail = rail, .rTop = rTop, .rBottom = rBottom};
}
constexpr AdcInput NegativeDivided(Rail rail, double rTop, double rBottom) {
  return {.wired = true, .rail = rail, .rTop = rTop, .rBottom = rBottom, .negative = true};
}

// The nine voltage inputs at registers 0x20-0x28 (ITE: VIN0-VIN7, then VBAT).
inline constexpr size_t kAdcInputCount = 9;
using AdcWiring = std::array<AdcInput, kAdcInputCount>;

// The usual board layouts. ITE with the negative rails on VIN5 and VIN6.
inline constexpr AdcWiring kIteNegativeRailsAdc{
    Direct(Rail::kVcore),
    Direct(Rail::kVchip),
    Direct(Rail::kV3_3),
    Divided(Rail::kV5, 68, 100),
    Divided(Rail::kV12, 30, 10),
    NegativeDivided(Rail::kVneg12, 232, 56),
    NegativeDivided(Rail::kVneg5, 121, 56),
    Divided(Rail::kV5sb, 68, 100),
    Direct(Rail::kVbat),
};
// The same on boards that halve +3.3 V before VIN2.
inline constexpr AdcWiring kIteNegativeRailsHalved3_3Adc{
    Direct(Rail::kVcore),
    Direct(Rail::kVchip),
    Divided(Rail::kV3_3, 10, 10),
    Divided(Rail::kV5, 68, 100),
    Divided(Rail::kV12, 30, 10),
    NegativeDivided(Rail::kVneg12, 232, 56),
    NegativeDivided(Rail::kVneg5, 121, 56),
    Divided(Rail::kV5sb, 68, 100),
    Direct(Rail::kVbat),
};
// ITE with the memory and FSB-termination rails on VIN5 and VIN6, direct.
inline constexpr AdcWiring kIteMemoryFsbAdc{
    Direct(Rail::kVcore),        Direct(Rail::kVchip),          Direct(Rail::kV3_3),
    Divided(Rail::kV5, 68, 100), Divided(Rail::kV12, 30, 10),   Direct(Rail::kVmem),
    Direct(Rail::kVfsb),         Divided(Rail::kV5sb, 68, 100), Direct(Rail::kVbat),
};
// ITE with the memory and FSB-termination rails on VIN5 and VIN6 behind the dividers other
// boards use for the negative rails.
inline constexpr AdcWiring kIteMemoryFsbDividedAdc{
    Direct(Rail::kVcore),          Direct(Rail::kVchip),          Direct(Rail::kV3_3),
    Divided(Rail::kV5, 68, 100),   Divided(Rail::kV12, 30, 10),   Divided(Rail::kVmem, 232, 56),
    Divided(Rail::kVfsb, 121, 56), Divided(Rail::kV5sb, 68, 100), Direct(Rail::kVbat),
};
// Fintek: +3.3 V at 0x20, Vcore 0x21, Vchip 0x22, 0x23 unused, +12 V 0x24, Vmem 0x25, Vfsb
// 0x26, standby 3.3 V 0x27 (the board's +3.3 V while it runs), VBAT 0x28.
inline constexpr AdcWiring kFintekAdc{
    Direct(Rail::kV3_3), Direct(Rail::kVcore),         Direct(Rail::kVchip),
    AdcInput{},          Divided(Rail::kV12, 200, 20), Divided(Rail::kVmem, 100, 100),
    Direct(Rail::kVfsb), Direct(Rail::kV3_3),          Direct(Rail::kVbat),
};

// ITE fan divisor register as BIOSes commonly leave it: fans 1 and 2 divided by 8 (bits 2-0,
// 5-3 = 3), fan 3 by 8 (bit 6).
inline constexpr uint8_t kBiosFanDivisors = 0x5B;
// Where BIOSes commonly put the environment controller.
inline constexpr uint16_t kDefaultEnvironmentBase = 0x0290;

// The board's side of the environment controller.
struct EnvironmentDef {
  uint16_t base = kDefaultEnvironmentBase;  // as the BIOS programmed it; software keeps it
  AdcWiring adc{};
  uint8_t fanDivisors = kBiosFanDivisors;  // ITE register 0x0B as the BIOS leaves it
  uint8_t fan16Bit = 0;                    // ITE register 0x0C bits 2-0 as the BIOS leaves them
  bool thirdFan = true;                    // fan 3 (a chipset fan) connected
  uint8_t temperatureSensors = 3;          // sensors 1.. connected: CPU, system, chipset
};

// What the sensors see of the board: the rails and the processor's clock.
struct SensedBoard {
  const Rails* rails = nullptr;
  std::function<double()> fsbMHz;
  double cpuMultiplier = 0.0;
};

class EnvironmentController final : public PortDevice {
 public:
  // The controller decodes base + 5 (index) and base + 6 (data).
  static constexpr uint16_t kIndexOffset = 5;
  static constexpr uint16_t kPortCount = 2;

  EnvironmentController(EnvironmentKind kind, const EnvironmentDef& def, SensedBoard board);

  uint16_t IndexPort() const { return static_cast<uint16_t>(def_.base + kIndexOffset); }
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

  // A register as the controller reads it now.
  uint8_t Register(uint8_t reg) const;

  // What the sensors measure now: degrees C of sensor 0-2, RPM of fan 0-2 (0: absent).
  double Temperature(size_t sensor) const;
  double FanRpm(size_t fan) const;

  // The software-writable registers (the ITE fan divisor and 16-bit counter enables), which the
  // chip's state keeps.
  std::array<uint8_t, 2> WritableRegisters() const { return {fanDivisors_, fan16Bit_}; }
  void SetWritableRegisters(const std::array<uint8_t, 2>& regs);
  // Back to what the BIOS left.
  void Reset();

 private:
  uint8_t ReadVoltage(size_t input) const;
  uint8_t ReadTemperature(size_t sensor) const;
  uint16_t FanCount(size_t fan) const;
  bool Fan16Bit(size_t fan) const;
  uint8_t ReadIte(uint8_t reg) const;
  uint8_t ReadFintek(uint8_t reg) const;

  EnvironmentKind kind_;
  EnvironmentDef def_;
  SensedBoard board_;
  uint8_t index_ = 0;
  uint8_t fanDivisors_;
  uint8_t fan16Bit_;
};

}  // namespace sim
