// The board's Super I/O chip as its configuration ports 0x2E/0x2F present it, written from the
// ITE-style register description: the entry key, the global registers (logical device select,
// configuration control, chip identification) and one register file per logical device. Of
// the devices behind it, the watchdog timer of logical device 7 is modelled: its expiry resets
// the board.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "sim/devices.h"
#include "sim/watchdog_timer.h"

namespace sim {

// A board's Super I/O chip: its identification (0x8716 for an IT8716F); 0 means none.
struct SuperIoDef {
  uint16_t chipId = 0;
};

class SuperIoModel final : public PortDevice, public Persistent {
 public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint16_t kPortCount = 2;
  // Logical device 7: watchdog control, configuration (bit 7: counts seconds, else minutes;
  // bits 5-4: the outputs through which expiry resets the board) and time-out count.
  static constexpr uint8_t kWatchdogDevice = 0x07;
  static constexpr uint8_t kWatchdogConfig = 0x72, kWatchdogTimeout = 0x73;

  SuperIoModel(const SuperIoDef& def, StateTracker& tracker);

  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

  // True between the entry key and the exit bit.
  bool Configuring() const { return configuring_; }
  // A register of logical device `device` (0x30 and up).
  uint8_t DeviceRegister(uint8_t device, uint8_t reg) const;
  // Scaled milliseconds at which the running watchdog expires.
  std::optional<double> WatchdogDeadline() const { return watchdog_.Deadline(); }

  std::string StateKey() const override { return "superio"; }
  json SaveState() const override;
  bool LoadState(const json& state) override;

 private:
  using RegisterFile = std::array<uint8_t, 256>;
  uint8_t ReadRegister(uint8_t reg) const;
  void WriteRegister(uint8_t reg, uint8_t value);
  RegisterFile& Device(uint8_t device);
  void UpdateWatchdog(bool reload);

  SuperIoDef def_;
  StateTracker& tracker_;
  WatchdogTimer watchdog_;
  size_t keyIndex_ = 0;
  bool configuring_ = false;
  uint8_t index_ = 0;
  uint8_t logicalDevice_ = 0;
  std::map<uint8_t, RegisterFile> devices_;
};

}  // namespace sim
