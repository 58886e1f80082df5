// The machine-support object: process start-up with its guards, the opening of the port-I/O
// driver, the detection of every chip in a fixed order, ownership of the hardware context and
// the chip objects, the voltage and profile operations that windows and threads share, and the
// clock guard (platform/clock_guard.h) through which every change of the clock goes.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/i2c_clockgen.h"
#include "clock/mch.h"
#include "driver/driver.h"
#include "hw/context.h"
#include "machine/identity.h"
#include "machine/machine.h"
#include "machine/profile.h"
#include "monitor/hw_monitor.h"
#include "os/named_lock.h"
#include "os/sync.h"
#include "platform/clock_guard.h"
#include "volt/voltage.h"

namespace platform {

// Names of the guards: the single-instance lock, and the lock a running sibling utility holds.
inline constexpr const char* kInstanceLockName = "QXPanelIII";
inline constexpr const char* kSiblingLockName = "TAMBForm";
inline constexpr const char* kSiblingMessage =
    "Please close Ambergrid Utility before open Velotune Utility.";

// The steps of detection, as progress reports name them.
enum class DetectionStep {
  kIdentity,
  kHardwareMonitor,
  kMemoryController,
  kSouthBridge,
  kVoltages,
  kClockGenerator,
  kDefaultClocks,
  kClocks,
};
const char* DetectionStepText(DetectionStep step);

struct MSupportOptions {
  std::string settingsPath = "./QXPanel.ini";
  // The single-instance lock's file; empty: the machine-wide one.
  std::string instanceLockPath;
  // Opens the port-I/O driver; returns null and says why in `error` when it cannot.
  std::function<std::unique_ptr<hw::PortIoDriver>(std::string& error)> openDriver;
  hw::ContextOptions hardware;
  os::UserPrompts* prompts = nullptr;
  // Called with each clock-generator SetFsb target, before the write.
  std::function<void(double mhz)> onSetFsb;
  // Called as detection reaches each of its steps.
  std::function<void(DetectionStep)> onDetection;
  // Keeps the settings-file writes of start-up (the processor and board records, the cleared
  // safe clock) until CommitStartupWrites, so that a front end that refuses its command after
  // detection leaves the file as it was.
  bool deferStartupWrites = false;
};

// A profile's clock this close to the present one is the present one (as saved from a reading),
// and a load leaves the clock alone.
inline constexpr double kProfileSameClockMHz = 0.005;

// The top of a wide-range board's clock, and a narrow-range board's span above its default.
inline constexpr double kWideRangeTopMHz = 999.0;
inline constexpr double kNarrowRangeSpanMHz = 200.0;

// The clocks as last read from the chips, in MHz; 0 where nothing could be read.
struct ClockReadings {
  double FsbMHz = 0, MemClockMHz = 0, PcieMHz = 0, PciMHz = 0;
};

// One voltage role as last read: the chip that drives it, its voltage and whether it is at its
// default setting.
struct RoleVoltage {
  bool present = false;  // a chip or wiring was detected for the role
  std::string className, chipName, description;
  std::optional<double> volts;  // none: not measured (no monitor) or never read
  bool atDefault = false;
  bool read = false;  // a reading has been taken since start-up
};
using VoltageReadings = std::array<RoleVoltage, volt::kRoles.size()>;

enum class VoltageStep { kUp, kDown };

// How a profile load reports and can be stopped.
struct ProfileHooks {
  // After each voltage step: the role and its reading (none when it could not be measured).
  std::function<void(volt::Role role, std::optional<double> volts)> onVoltageStep;
  // The clock's steps, and the request to stop (asked before every voltage and clock step).
  StepHooks clock;
};

// What a profile load came to.
struct ProfileApplied {
  std::string error;               // empty when every value was applied or left as it must be
  std::vector<std::string> notes;  // values left as they were, and why
  bool cancelled = false;
  bool clockChanged = false;  // a clock change was made; `change` says how it ended
  ClockChange change;
};

// The hardware monitor's voltage inputs, as the voltage objects measure their rails.
class MonitorMeter final : public volt::VoltMeter {
 public:
  explicit MonitorMeter(monitor::ISAHwMonitorIo& monitor) : monitor_(monitor) {}
  hw::Result<double> ReadVolt(int input) override { return monitor_.ReadVolt(input); }

 private:
  monitor::ISAHwMonitorIo& monitor_;
};

class MSupport : public machine::MachineState {
 public:
  enum class StartState {
    kSiblingRunning,  // the sibling utility runs: message shown, exit code 1
    kSecondCopy,      // another copy runs: silent, exit code 1
    kGuardFailed,     // the single-instance lock could not be taken at all (GuardError says why)
    kDriverMissing,   // no driver: runs with nothing detected
    kRunning,
  };

  explicit MSupport(MSupportOptions options);
  // Shuts down in order; changes no hardware value.
  ~MSupport();
  MSupport(const MSupport&) = delete;
  MSupport& operator=(const MSupport&) = delete;

  StartState State() const { return state_; }
  bool GuardTripped() const {
    return state_ == StartState::kSiblingRunning || state_ == StartState::kSecondCopy ||
           state_ == StartState::kGuardFailed;
  }
  const std::string& DriverError() const { return driverError_; }
  const std::string& GuardError() const { return guardError_; }
  hw::PortIoDriver* Driver() const { return driver_.get(); }
  // The session's hardware; null when no driver is open.
  hw::HardwareContext* Hardware() const { return hw_.get(); }

  // The settings file.
  std::string ReadSetting(std::string_view section, std::string_view key) const;
  bool WriteSetting(std::string_view section, std::string_view key, std::string_view value);

  // The chip objects, one per role, or null when nothing was detected for the role.
  clocks::PciMchIo* MemoryController() const { return mch_.get(); }
  clocks::I2cClockGenIo* ClockGen() const { return clockGen_.get(); }
  monitor::ISAHwMonitorIo* HwMonitor() const { return hwMonitor_.get(); }
  volt::VoltageControl* Voltage(volt::Role role) const {
    return volts_[static_cast<size_t>(role)].get();
  }

  // ---- Voltages. A role without a chip does nothing and succeeds.

  // The four roles as last read (a copy taken under the object's lock).
  VoltageReadings Voltages() const;
  // One step of the role's chip, then its reading. A step or reading that fails is reported;
  // a reading that failed leaves the role's voltage and state byte as they were.
  hw::Status StepVoltage(volt::Role role, VoltageStep step);
  hw::Status CpuVoltageUp() { return StepVoltage(volt::Role::kCpu, VoltageStep::kUp); }
  hw::Status CpuVoltageDown() { return StepVoltage(volt::Role::kCpu, VoltageStep::kDown); }
  hw::Status MemVoltageUp() { return StepVoltage(volt::Role::kMemory, VoltageStep::kUp); }
  hw::Status MemVoltageDown() { return StepVoltage(volt::Role::kMemory, VoltageStep::kDown); }
  hw::Status ChipVoltageUp() { return StepVoltage(volt::Role::kChip, VoltageStep::kUp); }
  hw::Status ChipVoltageDown() { return StepVoltage(volt::Role::kChip, VoltageStep::kDown); }
  hw::Status FsbVoltageUp() { return StepVoltage(volt::Role::kFsb, VoltageStep::kUp); }
  hw::Status FsbVoltageDown() { return StepVoltage(volt::Role::kFsb, VoltageStep::kDown); }
  // Every role back to its default; all are tried, the first failure is reported.
  hw::Status ResetVoltages();
  // Reads the four roles again; all are read, the first failure is reported. kWait lets each
  // rail settle first, as after a change.
  hw::Status ReadVoltages(volt::Settle settle = volt::Settle::kWait);
  // Reads one role.
  hw::Status ReadVoltage(volt::Role role, volt::Settle settle);

  // ---- Profiles.

  // The setting a profile records: the clocks and voltages as last read; the chip and FSB
  // voltages only where the board has a regulator for them.
  machine::ProfileValues CurrentProfile() const;
  // Moves the hardware to a profile's values: each voltage first, one regulator step at a time
  // until it lies within 5 mV of its value (a loop also ends when its steps stop moving the
  // reading: the regulator's end), then the clock through the guard's stepped change. An unset value, a role
  // without a regulator and a clock equal to the present one are left as they are. A step or
  // reading that fails ends the load there.
  ProfileApplied ApplyProfile(const machine::ProfileValues& values, const ProfileHooks& hooks = {});

  // ---- Clocks.

  // The clocks as last read (a copy taken under the object's lock: safe from any thread).
  ClockReadings Clocks() const;
  // The clock fields from the chips: FSB, PCI-E and PCI from the clock generator, the memory
  // clock from the memory controller.
  void RefreshClocks();
  bool CanSetMemClock() const { return clockGen_ && clockGen_->CanSetMemClock(); }
  bool CanSetPcieClock() const { return clockGen_ && clockGen_->CanSetPcieClock(); }
  bool CanSetPciClock() const { return clockGen_ && clockGen_->CanSetPciClock(); }
  // The range an FSB target may take: from the board's default clock to 999 MHz on boards with
  // a wide range, else to the default + 200.
  FsbRange ClockRange() const;
  // The guard through which every change of the clock goes; null without a clock generator.
  ClockGuard* Guard() const { return guard_.get(); }
  // The close handler's part: both watchdog threads stop, which leaves InWatch false and the
  // chip's watchdog stopped. Nothing without a clock generator.
  void StopClockWatchdogs() {
    if (guard_) guard_->Stop();
  }

  // Makes the start-up writes that deferStartupWrites kept back; false when one failed.
  bool CommitStartupWrites();

  // The first failure to write the settings file since start-up, as one sentence; nothing
  // when every write went through.
  std::optional<std::string> SettingsWriteError() const;

 private:
  void RunDetection();
  void DetectClocks();
  void DetectVoltages();
  // Stores a role's reading in the fields (with the object's lock held for the copy).
  void StoreVoltage(volt::Role role, const volt::Reading& reading);
  void Report(DetectionStep step) const;
  // The board's default FSB: the chip's, or, for a chip whose default follows its present
  // clock while that clock is one this program set, the one recorded at power-on.
  double DefaultFsb();
  // A write to the settings file; a failure is remembered for SettingsWriteError.
  bool Write(std::string_view section, std::string_view key, std::string_view value);
  // A write of start-up, made now or kept for CommitStartupWrites.
  void StartupWrite(std::string_view section, std::string_view key, std::string_view value);
  // Steps a role toward `target` volts for ApplyProfile; false when the load must end.
  bool StepRoleToward(volt::Role role, double target, const ProfileHooks& hooks,
                      ProfileApplied& result);

  StartState state_ = StartState::kRunning;
  std::unique_ptr<os::NamedLock> instanceLock_;
  std::unique_ptr<hw::PortIoDriver> driver_;
  std::unique_ptr<hw::HardwareContext> hw_;
  std::unique_ptr<clocks::PciMchIo> mch_;
  std::unique_ptr<clocks::I2cClockGenIo> clockGen_;
  std::unique_ptr<monitor::ISAHwMonitorIo> hwMonitor_;
  std::unique_ptr<MonitorMeter> meter_;
  std::array<std::unique_ptr<volt::VoltageControl>, volt::kRoles.size()> volts_;
  // Serialises voltage operations (each waits for its rail to settle).
  os::Mutex voltageMutex_;
  VoltageReadings voltages_;  // under readingsMutex_
  std::function<void(double)> onSetFsb_;
  std::function<void(DetectionStep)> onDetection_;
  bool deferStartupWrites_ = false;
  std::vector<machine::SettingWrite> pendingWrites_;
  std::string driverError_;
  std::string guardError_;

  // The records of the clock guard, in the settings file.
  class Records;
  std::unique_ptr<Records> records_;
  std::unique_ptr<ClockGuard> guard_;
  // Guards the readings, held only to copy them.
  mutable std::mutex readingsMutex_;
  ClockReadings clocks_;
  mutable std::mutex errorMutex_;
  std::optional<std::string> settingsWriteError_;
};

}  // namespace platform
