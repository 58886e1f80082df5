// The machine-support object: process start-up with its guards, the opening of the port-I/O
// driver, the detection of every chip in a fixed order, ownership of the chip objects and
// hardware threads, and the operations that windows and threads share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "clock/i2c_clockgen.h"
#include "clock/mch.h"
#include "driver/driver.h"
#include "os/named_lock.h"
#include "machine/machine.h"

namespace platform {

// Names of the guards: the single-instance lock, and the lock a running sibling utility holds.
inline constexpr const char* kInstanceLockName = "QXPanelIII";
inline constexpr const char* kSiblingLockName = "TAMBForm";
inline constexpr const char* kSiblingMessage =
    "Please close Ambergrid Utility before open Velotune Utility.";

struct MSupportOptions {
  std::string settingsPath = "./QXPanel.ini";
  // Opens the port-I/O driver; returns null and says why in `error` when it cannot.
  std::function<std::unique_ptr<hw::PortIoDriver>(std::string& error)> openDriver;
  os::UserPrompts* prompts = nullptr;
  os::UiDispatcher* ui = nullptr;
  // When set, every clock-generator SetFsb call is written here as "SetFsb <mhz>".
  std::ostream* trace = nullptr;
};

// Called after each step of a stepped clock change: the clock asked for and the one read back.
using ClockStepObserver = std::function<void(double requested, double reached)>;

class MSupport : public machine::MachineState {
 public:
  enum class StartState {
    kSiblingRunning,  // the sibling utility runs: message shown, exit code 1
    kSecondCopy,      // another copy runs: silent, exit code 1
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
    return state_ == StartState::kSiblingRunning || state_ == StartState::kSecondCopy;
  }
  const std::string& DriverError() const { return driverError_; }
  hw::PortIoDriver* Driver() const { return driver_.get(); }

  // The settings file.
  std::string ReadSetting(std::string_view section, std::string_view key) const;
  void WriteSetting(std::string_view section, std::string_view key, std::string_view value);

  // The chip objects, one per role, or null when nothing was detected for the role.
  clocks::PciMchIo* MemoryController() const { return mch_.get(); }
  clocks::I2cClockGenIo* ClockGen() const { return clockGen_.get(); }

  // ---- Clocks. Without a clock generator each of these does nothing.

  // Arms the clock watchdog (unless the board's continuous watchdog runs) and waits 100 ms for
  // it to take hold, then programs the FSB. False when the chip refused the clock.
  bool SetFsbWithWatchdog(double mhz, bool countDown);
  // Moves the FSB to `mhz` in steps of at most ClockStepMHz, letting the user interface process
  // its pending work between steps. False when a step was refused or did not move the clock
  // (the stepping then stops where it is).
  bool SetCpuClock(double mhz, const ClockStepObserver& onStep = {});
  // The clock fields from the chips: FSB, PCI-E and PCI from the clock generator, the memory
  // clock from the memory controller.
  void RefreshClocks();
  bool CanSetMemClock() const { return clockGen_ && clockGen_->CanSetMemClock(); }
  bool CanSetPcieClock() const { return clockGen_ && clockGen_->CanSetPcieClock(); }
  bool CanSetPciClock() const { return clockGen_ && clockGen_->CanSetPciClock(); }

  // ---- The change-in-progress flag and the last safe clock in the settings file.
  bool ReadInWatch() const;
  void WriteInWatch(bool value);
  // The last safe FSB, or the default FSB when none is recorded.
  double ReadSafeFreq() const;
  // Records the larger of the current and the default FSB (compared in whole megahertz) as the
  // safe one.
  void SaveSafeFreq();

 private:
  void RunDetection();
  void DetectClocks();
  // Arms the per-change clock watchdog thread; the thread arrives with the watchdog work.
  void ArmClockWatchdog(bool countDown);

  StartState state_ = StartState::kRunning;
  std::unique_ptr<os::NamedLock> instanceLock_;
  std::unique_ptr<hw::PortIoDriver> driver_;
  std::unique_ptr<clocks::PciMchIo> mch_;
  std::unique_ptr<clocks::I2cClockGenIo> clockGen_;
  std::ostream* trace_ = nullptr;
  std::string driverError_;
};

}  // namespace platform
