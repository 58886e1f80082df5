// The machine-support object: process start-up with its guards, the opening of the port-I/O
// driver, the detection of every chip in a fixed order, ownership of the chip objects and
// hardware threads, and the operations that windows and threads share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "clock/mch.h"
#include "hw/driver.h"
#include "os/named_lock.h"
#include "platform/machine.h"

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
};

class MSupport : public MachineState {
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

  // The clock fields from the chips: FSB, PCI-E and PCI from the clock generator, the memory
  // clock from the memory controller; each only when its chip exists.
  void RefreshClocks();

 private:
  void RunDetection();

  StartState state_ = StartState::kRunning;
  std::unique_ptr<os::NamedLock> instanceLock_;
  std::unique_ptr<hw::PortIoDriver> driver_;
  std::unique_ptr<clocks::PciMchIo> mch_;
  std::string driverError_;
};

}  // namespace platform
