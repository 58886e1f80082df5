#include "hw/super_io.h"

#include <array>
#include <span>

#include "hw/update_bits.h"

namespace hw {
namespace {

constexpr std::array<uint8_t, 4> kIteKeyPrimary{0x87, 0x01, 0x55, 0x55};
constexpr std::array<uint8_t, 4> kIteKeySecondary{0x87, 0x01, 0x55, 0xAA};
constexpr std::array<uint8_t, 2> kFintekKey{0x87, 0x87};
constexpr uint8_t kFintekExit = 0xAA;

constexpr uint8_t kLogicalDeviceSelect = 0x07;
constexpr uint8_t kChipIdHigh = 0x20, kChipIdLow = 0x21;
// Configuration control: bit 1 returns the chip to its wait-for-key state.
constexpr uint8_t kConfigControl = 0x02;
constexpr uint8_t kConfigExit = 0x02;
constexpr unsigned kBitsPerByte = 8;

std::span<const uint8_t> KeyOf(SuperIoKey key, uint16_t indexPort) {
  if (key == SuperIoKey::kFintek) return kFintekKey;
  return indexPort == kSuperIoSecondaryPort ? std::span<const uint8_t>(kIteKeySecondary)
                                            : std::span<const uint8_t>(kIteKeyPrimary);
}

}  // namespace

Result<SuperIoSession> SuperIoPort::Enter(SuperIoKey key) {
  auto hold = lock_.Acquire();
  if (!hold) return hold.error();
  SuperIoSession session(*this, key, std::move(*hold));
  for (const uint8_t k : KeyOf(key, indexPort_))
    if (Status s = io_.WritePortByte(indexPort_, k); !s) return s.error();  // the session exits
  return session;
}

SuperIoSession::SuperIoSession(SuperIoSession&& other) noexcept
    : port_(std::exchange(other.port_, nullptr)), key_(other.key_), hold_(std::move(other.hold_)) {
  other.hold_.reset();
}

SuperIoSession::~SuperIoSession() {
  (void)Exit();
}

Status SuperIoSession::SelectDevice(uint8_t logicalDevice) {
  return Write(kLogicalDeviceSelect, logicalDevice);
}

Result<uint8_t> SuperIoSession::Read(uint8_t reg) {
  if (port_ == nullptr) return Error::kIo;
  return port_->io_.ReadIndexed(port_->IndexPort(), port_->DataPort(), reg);
}

Status SuperIoSession::Write(uint8_t reg, uint8_t value) {
  if (port_ == nullptr) return Error::kIo;
  return port_->io_.WriteIndexed(port_->IndexPort(), port_->DataPort(), reg, value);
}

Status SuperIoSession::UpdateBits(uint8_t reg, uint8_t mask, uint8_t value) {
  return hw::UpdateBits(
      mask, value, [&] { return Read(reg); }, [&](uint8_t next) { return Write(reg, next); });
}

Result<uint16_t> SuperIoSession::ChipId() {
  const Result<uint8_t> high = Read(kChipIdHigh);
  if (!high) return high.error();
  const Result<uint8_t> low = Read(kChipIdLow);
  if (!low) return low.error();
  return static_cast<uint16_t>(*high << kBitsPerByte | *low);
}

// ITE: the configuration control register is read and written back with the exit bit; when it
// cannot be read, the exit bit alone is written, so that the chip leaves configuration mode on
// every path. Fintek: the exit byte to the index port.
Status SuperIoSession::Exit() {
  if (port_ == nullptr) return {};
  Status s;
  if (key_ == SuperIoKey::kFintek) {
    s = port_->io_.WritePortByte(port_->IndexPort(), kFintekExit);
  } else {
    const Result<uint8_t> control = Read(kConfigControl);
    s = Write(kConfigControl, static_cast<uint8_t>(control.value_or(0) | kConfigExit));
  }
  port_ = nullptr;
  hold_.reset();
  return s;
}

}  // namespace hw
