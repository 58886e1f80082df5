// The four voltage roles and what every voltage object offers. A voltage object never computes
// a voltage from its register: it moves its chip one step up, one step down or back to its
// default, and reports the voltage the hardware monitor measures after the regulator settled,
// or the nominal voltage its board wiring gives the present setting. It keeps no step position
// of its own unless its chip cannot be read back, so it follows changes made elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "hw/context.h"
#include "hw/result.h"
#include "machine/machine.h"

namespace volt {

enum class Role : uint8_t { kCpu, kMemory, kChip, kFsb };
inline constexpr std::array kRoles{Role::kCpu, Role::kMemory, Role::kChip, Role::kFsb};
// "cpu", "memory", "chip", "fsb": the role in commands and reports.
const char* RoleKey(Role role);
// "CPU", "Memory", "Chip", "FSB".
const char* RoleTitle(Role role);

// The hardware-monitor voltage input (1-9) that watches each role's rail.
inline constexpr int kCpuMonitorInput = 1;
inline constexpr int kChipMonitorInput = 2;
inline constexpr int kMemoryMonitorInput = 6;
inline constexpr int kFsbMonitorInput = 7;
int MonitorInput(Role role);

// Where voltage objects measure: the hardware monitor's voltage inputs 1-9.
class VoltMeter {
 public:
  virtual ~VoltMeter() = default;
  virtual hw::Result<double> ReadVolt(int input) = 0;
};

// Whether a reading must first wait for the rail to settle (after a step) or may take the rail
// as it is (nothing was changed since it last settled, as at start-up).
enum class Settle : uint8_t { kWait, kSettled };

struct Reading {
  // Volts as measured or as the wiring's table gives them; none when the voltage is measured
  // and the board has no hardware monitor.
  std::optional<double> volts;
  // The chip is at its default setting.
  bool atDefault = false;
};

// What a voltage object is built with: the machine (board section, socket, memory controller,
// settings), the session's hardware, and the monitor it measures with (null: none).
struct Env {
  machine::MachineState& machine;
  hw::HardwareContext& hw;
  VoltMeter* meter = nullptr;
};

class VoltageControl {
 public:
  virtual ~VoltageControl() = default;

  virtual Role GetRole() const = 0;
  // The class identifier ("ITE8718_MEM_Voltage_5Io"), the chip name and description shown.
  virtual const char* ClassName() const = 0;
  virtual const char* ChipName() const = 0;
  virtual const char* Description() const = 0;

  // True when the board carries this chip or wiring and it can be used. Called once.
  virtual bool Detect() = 0;
  // One step; a step already at its end writes nothing and succeeds. A failure writes
  // nothing that was not read.
  virtual hw::Status StepUp() = 0;
  virtual hw::Status StepDown() = 0;
  virtual hw::Status RestoreDefault() = 0;
  // Waits as the chip needs for its rail to settle (kWait), then measures (or looks up) the
  // voltage and reads whether the setting is the default. Fails when the setting could not be
  // read.
  virtual hw::Result<Reading> ReadVoltage(Settle settle) = 0;
  // Undoes what Detect changed outside the voltage setting; called once at shut-down.
  virtual void Release() {}
};

// The voltage objects of each family by class identifier; null for a name the family does not
// know. The I2C regulators (uP6261, uP6262, uP6263, ISL6322/6324, ST L6717, F75125) and the
// Super I/O GPIO wirings.
std::unique_ptr<VoltageControl> CreateI2cVoltage(std::string_view className, const Env& env);
std::unique_ptr<VoltageControl> CreateSuperIoVoltage(std::string_view className, const Env& env);

}  // namespace volt
