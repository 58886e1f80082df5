#include "sim/super_io.h"

#include <nlohmann/json.hpp>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "os/clock.h"

namespace sim {
namespace {

// In its wait-for-key state the chip watches the index port for its maker's sequence.
constexpr std::array<uint8_t, 4> kIteEntryKey{0x87, 0x01, 0x55, 0x55};
constexpr std::array<uint8_t, 2> kFintekEntryKey{0x87, 0x87};
// Fintek: this value written to the index port leaves configuration mode.
constexpr uint8_t kFintekExit = 0xAA;

// Global registers.
constexpr uint8_t kConfigControl = 0x02;
constexpr uint8_t kConfigExit = 0x02;  // ITE, bit 1: back to wait-for-key
constexpr uint8_t kLogicalDeviceSelect = 0x07;
constexpr uint8_t kChipId = 0x20;  // 0x20-0x22
// Fintek: the vendor identification at 0x23 (high) and 0x24 (low).
constexpr uint8_t kFintekVendorHigh = 0x23, kFintekVendorLow = 0x24;
constexpr uint16_t kFintekVendor = 0x1934;
// Registers below this are global; from it on they belong to the selected logical device.
constexpr uint8_t kFirstDeviceRegister = 0x30;

// Logical device registers: activation (bit 0) and the I/O base, high byte then low.
constexpr uint8_t kActivate = 0x30, kActive = 0x01;
constexpr uint8_t kBaseHigh = 0x60, kBaseLow = 0x61;

constexpr uint8_t kWatchdogSeconds = 0x80;
constexpr uint8_t kWatchdogResetOutputs = 0x30;
constexpr double kSecondMs = 1000.0, kMinuteMs = 60000.0;

// An undriven data port floats high.
constexpr uint8_t kFloating = 0xFF;

constexpr const char* kDevicesKey = "devices";
constexpr const char* kWatchdogKey = "watchdogExpiresAtUnixMs";
constexpr const char* kEnvironmentKey = "environment";
constexpr const char* kLpcGpioKey = "lpcGpio";

std::span<const uint8_t> KeyOf(SuperIoMaker maker) {
  if (maker == SuperIoMaker::kFintek) return kFintekEntryKey;
  return kIteEntryKey;
}

}  // namespace

SuperIoModel::SuperIoModel(const SuperIoDef& def, StateTracker& tracker, Rails& rails,
                           std::function<double()> fsbMHz, double cpuMultiplier)
    : def_(def),
      tracker_(tracker),
      rails_(rails),
      watchdog_(tracker),
      environment_(def.chip->environment, def.environment,
                   SensedBoard{&rails, std::move(fsbMHz), cpuMultiplier}),
      key_(KeyOf(def.chip->maker)) {
  // The pins come up in each wiring's power-on pattern; pins no wiring names come up low.
  for (const GpioWiring& w : def_.gpio) {
    for (size_t i = 0; i < w.pinCount; ++i) {
      const GpioPin& pin = w.pins[i];
      const auto bit = static_cast<uint8_t>(((unsigned{w.powerOnLevel} >> i) & 1u) << pin.bit);
      if (pin.reg == kLpcGpioPort) {
        lpcGpioWired_ = true;
        lpcGpioValue_ |= bit;
      } else {
        Device(kGpioDevice)[pin.reg] |= bit;
      }
    }
  }
  ApplyGpioSettled();
}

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
    if (def_.chip->maker == SuperIoMaker::kFintek && value == kFintekExit)
      configuring_ = false;
    else
      index_ = value;
    return;
  }
  // A wrong byte starts the key over (and may itself be its first byte).
  keyIndex_ = value == key_[keyIndex_] ? keyIndex_ + 1 : value == key_[0] ? 1 : 0;
  if (keyIndex_ == key_.size()) {
    keyIndex_ = 0;
    configuring_ = true;
  }
}

uint8_t SuperIoModel::DeviceRegister(uint8_t device, uint8_t reg) const {
  const auto it = devices_.find(device);
  return it == devices_.end() ? 0 : it->second[reg];
}

uint8_t SuperIoModel::GpioValue(uint16_t reg) const {
  if (reg == kLpcGpioPort) return lpcGpioValue_;
  return DeviceRegister(kGpioDevice, static_cast<uint8_t>(reg));
}

uint8_t SuperIoModel::ReadRegister(uint8_t reg) const {
  const bool fintek = def_.chip->maker == SuperIoMaker::kFintek;
  if (reg == kLogicalDeviceSelect) return logicalDevice_;
  if (reg >= kChipId && reg < kChipId + def_.chip->id.size()) return def_.chip->id[reg - kChipId];
  if (fintek && reg == kFintekVendorHigh) return static_cast<uint8_t>(kFintekVendor >> 8);
  if (fintek && reg == kFintekVendorLow) return static_cast<uint8_t>(kFintekVendor);
  if (reg < kFirstDeviceRegister) return 0;  // write-only or unimplemented global registers
  if (logicalDevice_ == kEnvironmentDevice) {
    // The controller stays active where the BIOS put it.
    const uint16_t base = def_.environment.base;
    if (reg == kActivate) return kActive;
    if (reg == kBaseHigh) return static_cast<uint8_t>(base >> 8);
    if (reg == kBaseLow) return static_cast<uint8_t>(base);
  }
  return DeviceRegister(logicalDevice_, reg);
}

void SuperIoModel::WriteRegister(uint8_t reg, uint8_t value) {
  if (reg == kLogicalDeviceSelect) {
    logicalDevice_ = value;
    return;
  }
  if (reg == kConfigControl) {
    if (def_.chip->maker == SuperIoMaker::kIte && (value & kConfigExit)) configuring_ = false;
    return;
  }
  if (reg < kFirstDeviceRegister) return;  // identification and reserved: read-only
  if (logicalDevice_ == kEnvironmentDevice &&
      (reg == kActivate || reg == kBaseHigh || reg == kBaseLow))
    return;
  if (logicalDevice_ == kGpioDevice && IsGpioRegister(reg)) {
    WriteGpio(reg, value);
    return;
  }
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

double SuperIoModel::GpioOffset(Rail rail) const {
  // Wirings on the same rail add up (a coarse and a fine step of one regulator).
  double volts = 0.0;
  for (const GpioWiring& w : def_.gpio) {
    if (w.rail != rail) continue;
    unsigned level = 0;
    for (size_t i = 0; i < w.pinCount; ++i)
      level |= ((unsigned{GpioValue(w.pins[i].reg)} >> w.pins[i].bit) & 1u) << i;
    volts += w.offsets[level];
  }
  return volts;
}

void SuperIoModel::WriteGpio(uint16_t reg, uint8_t value) {
  if (GpioValue(reg) == value) return;
  // The offsets before the write, of each rail a pin of this register moves.
  std::array<std::optional<double>, kRailCount> before{};
  for (const GpioWiring& w : def_.gpio)
    for (size_t i = 0; i < w.pinCount; ++i)
      if (w.pins[i].reg == reg) before[static_cast<size_t>(w.rail)] = GpioOffset(w.rail);
  if (reg == kLpcGpioPort)
    lpcGpioValue_ = value;
  else
    Device(kGpioDevice)[reg] = value;
  tracker_.MarkDirty();
  const double now = os::Clock::NowMs();
  for (size_t r = 0; r < kRailCount; ++r) {
    if (!before[r]) continue;
    const auto rail = static_cast<Rail>(r);
    const double after = GpioOffset(rail);
    if (after != *before[r]) rails_.SetOffset(rail, RailControl::kGpio, after, now);
  }
}

void SuperIoModel::ApplyGpioSettled() {
  for (const GpioWiring& w : def_.gpio)
    rails_.SetOffsetSettled(w.rail, RailControl::kGpio, GpioOffset(w.rail));
}

json SuperIoModel::SaveState() const {
  json devices = json::object();
  for (const auto& [device, file] : devices_)
    devices[std::to_string(device)] = ToHex(file);
  json state = {{kDevicesKey, devices},
                {kEnvironmentKey, ToHex(environment_.WritableRegisters())},
                {kLpcGpioKey, lpcGpioValue_}};
  watchdog_.Save(state, kWatchdogKey);
  return state;
}

bool SuperIoModel::LoadState(const json& state) {
  const json* devices = Member(state, kDevicesKey);
  if (!MembersAmong(state, {kDevicesKey, kWatchdogKey, kEnvironmentKey, kLpcGpioKey}) || !devices ||
      !devices->is_object())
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
  std::array<uint8_t, 2> environment{};
  if (!HexValue(Member(state, kEnvironmentKey), environment)) return false;
  const std::optional<uint64_t> lpcGpio = UnsignedValue(Member(state, kLpcGpioKey), UINT8_MAX);
  if (!lpcGpio) return false;
  if (!watchdog_.Load(state, kWatchdogKey)) return false;
  devices_ = std::move(files);
  environment_.Reset();
  environment_.SetWritableRegisters(environment);
  lpcGpioValue_ = static_cast<uint8_t>(*lpcGpio);
  configuring_ = false;
  keyIndex_ = 0;
  ApplyGpioSettled();
  return true;
}

}  // namespace sim
