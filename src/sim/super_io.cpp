#include "sim/super_io.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace sim {
namespace {

// In its wait-for-key state the chip watches the index port for this sequence.
constexpr std::array<uint8_t, 4> kEntryKey{0x87, 0x01, 0x55, 0x55};

// Global registers.
constexpr uint8_t kConfigControl = 0x02;
constexpr uint8_t kConfigExit = 0x02;  // bit 1: back to wait-for-key
constexpr uint8_t kLogicalDeviceSelect = 0x07;
constexpr uint8_t kChipIdHigh = 0x20, kChipIdLow = 0x21;
// Registers below this are global; from it on they belong to the selected logical device.
constexpr uint8_t kFirstDeviceRegister = 0x30;

constexpr uint8_t kWatchdogSeconds = 0x80;
constexpr uint8_t kWatchdogResetOutputs = 0x30;
constexpr double kSecondMs = 1000.0, kMinuteMs = 60000.0;

// An undriven data port floats high.
constexpr uint8_t kFloating = 0xFF;

constexpr const char* kDevicesKey = "devices";
constexpr const char* kWatchdogKey = "watchdogExpiresAtUnixMs";

}  // namespace

SuperIoModel::SuperIoModel(const SuperIoDef& def, StateTracker& tracker)
    : def_(def), tracker_(tracker), watchdog_(tracker) {}

uint8_t SuperIoModel::In(uint16_t port) {
  if (!configuring_) return kFloating;
  return port == kIndexPort ? index_ : ReadRegister(index_);
}

void SuperIoModel::Out(uint16_t port, uint8_t value) {
  if (port != kIndexPort) {
    if (configuring_) WriteRegister(index_, value);
    return;
  }
  if (configuring_) {
    index_ = value;
    return;
  }
  // A wrong byte starts the key over (and may itself be its first byte).
  keyIndex_ = value == kEntryKey[keyIndex_] ? keyIndex_ + 1 : value == kEntryKey[0] ? 1 : 0;
  if (keyIndex_ == kEntryKey.size()) {
    keyIndex_ = 0;
    configuring_ = true;
  }
}

uint8_t SuperIoModel::DeviceRegister(uint8_t device, uint8_t reg) const {
  const auto it = devices_.find(device);
  return it == devices_.end() ? 0 : it->second[reg];
}

uint8_t SuperIoModel::ReadRegister(uint8_t reg) const {
  switch (reg) {
    case kLogicalDeviceSelect:
      return logicalDevice_;
    case kChipIdHigh:
      return static_cast<uint8_t>(def_.chipId >> 8);
    case kChipIdLow:
      return static_cast<uint8_t>(def_.chipId);
    default:
      break;
  }
  if (reg < kFirstDeviceRegister) return 0;  // write-only or unimplemented global registers
  return DeviceRegister(logicalDevice_, reg);
}

void SuperIoModel::WriteRegister(uint8_t reg, uint8_t value) {
  if (reg == kLogicalDeviceSelect) {
    logicalDevice_ = value;
    return;
  }
  if (reg == kConfigControl) {
    if (value & kConfigExit) configuring_ = false;
    return;
  }
  if (reg < kFirstDeviceRegister) return;  // identification and reserved: read-only
  RegisterFile& file = Device(logicalDevice_);
  const uint8_t before = file[reg];
  if (before != value) {
    file[reg] = value;
    tracker_.MarkDirty();
  }
  if (logicalDevice_ != kWatchdogDevice) return;
  if (reg == kWatchdogTimeout) {
    UpdateWatchdog(true);
  } else if (reg == kWatchdogConfig) {
    // Enabling a reset output starts the count from the time-out value.
    UpdateWatchdog((before & kWatchdogResetOutputs) == 0);
  }
}

SuperIoModel::RegisterFile& SuperIoModel::Device(uint8_t device) {
  return devices_.try_emplace(device, RegisterFile{}).first->second;
}

// The timer counts down the time-out value while a reset output is enabled; a write of the
// time-out value reloads it, a value of 0 stops it.
void SuperIoModel::UpdateWatchdog(bool reload) {
  const uint8_t config = DeviceRegister(kWatchdogDevice, kWatchdogConfig);
  const uint8_t count = DeviceRegister(kWatchdogDevice, kWatchdogTimeout);
  if (!(config & kWatchdogResetOutputs) || count == 0) {
    watchdog_.Stop();
    return;
  }
  if (reload || !watchdog_.Running())
    watchdog_.Start(count * (config & kWatchdogSeconds ? kSecondMs : kMinuteMs));
}

json SuperIoModel::SaveState() const {
  json devices = json::object();
  for (const auto& [device, file] : devices_)
    devices[std::to_string(device)] = ToHex(file);
  json state = {{kDevicesKey, devices}};
  watchdog_.Save(state, kWatchdogKey);
  return state;
}

bool SuperIoModel::LoadState(const json& state) {
  const json* devices = Member(state, kDevicesKey);
  if (!MembersAmong(state, {kDevicesKey, kWatchdogKey}) || !devices || !devices->is_object())
    return false;
  std::map<uint8_t, RegisterFile> files;
  for (const auto& [key, hex] : devices->items()) {
    // Each register file under its logical device's number, in decimal as SaveState writes it.
    unsigned device = 0;
    const auto parsed = std::from_chars(key.data(), key.data() + key.size(), device);
    if (parsed.ec != std::errc() || device > UINT8_MAX || key != std::to_string(device))
      return false;
    if (!HexValue(&hex, files[static_cast<uint8_t>(device)])) return false;
  }
  if (!watchdog_.Load(state, kWatchdogKey)) return false;
  devices_ = std::move(files);
  configuring_ = false;
  keyIndex_ = 0;
  return true;
}

}  // namespace sim
