/*
 * Base of the SMBus clock-generator classes. The constructor attaches an SMBus client at the clock
 * generator's address only when the adapter's host behaviour is not nVidia; without that client
 * every register method returns kNotSupported. Byte and word access address register n by command
 * 0x80 + n. Block access goes through ReadImage and WriteImage, which check the range against the
 * 32-entry image. LockChip hands out the adapter's lock, or the object's own lock when there is no
 * SMBus client.
 */
#include "clock/i2c_clockgen.h"

#include <span>

namespace clocks {
namespace {

// The south bridges whose SMBus serves the clock generator. nVidia south bridges have their
// clocks in the chipset, and the others are unsupported.
bool ServesClockGenerator(const hw::SmbusAdapter& adapter) {
  return adapter.Row().behaviour != hw::HostBehaviour::kNvidia;
}

}  // namespace

I2cClockGenIo::I2cClockGenIo(machine::MachineState& machine, hw::HardwareContext& hw,
                             std::string name, std::string description, int32_t watchdogTicks,
                             int32_t watchdogTickMs)
    : machine_(machine),
      hw_(hw),
      name_(std::move(name)),
      description_(std::move(description)),
      watchdogTicks_(watchdogTicks),
      watchdogTickMs_(watchdogTickMs) {
  // A context may have no SMBus adapter; smbus_ then stays empty.
  hw::SmbusAdapter* adapter = hw.Smbus();
  if (adapter && ServesClockGenerator(*adapter))
    smbus_.emplace(*adapter, hw::FromWriteAddress(kClockGenAddress));
}

I2cClockGenIo::~I2cClockGenIo() = default;

hw::Result<hw::LockGuard> I2cClockGenIo::LockChip() {
  // Locks the SMBus adapter when there is a client, otherwise ownLock_, so sequences on chipset
  // clocks are still serialised.
  if (smbus_) return smbus_->Lock();
  return ownLock_.Acquire();
}

hw::Result<uint8_t> I2cClockGenIo::ReadRegister(RegisterAccess access, int n) const {
  if (!smbus_) return hw::Error::kNotSupported;
  // Register 5 gives command 0x85 for byte and word access; the block case ignores this command.
  const auto command = static_cast<uint8_t>(kRegisterCommand + n);
  switch (access) {
    case RegisterAccess::kByteData:
      return smbus_->ReadByteData(command);
    case RegisterAccess::kWordProtocol:
      return smbus_->ReadWordRegister(command);
    // Reads just register n as a one-byte block starting at n. ReadImage refuses an n outside 0 to
    // 31 before image[n] is read.
    case RegisterAccess::kBlock: {
      RegisterImage image{};
      if (hw::Status s = ReadImage(image, n, 1); !s) return s.error();
      return image[static_cast<size_t>(n)];
    }
  }
  return hw::Error::kNotSupported;
}

hw::Status I2cClockGenIo::WriteRegister(RegisterAccess access, int n, uint8_t value) const {
  if (!smbus_) return hw::Error::kNotSupported;
  const auto command = static_cast<uint8_t>(kRegisterCommand + n);
  switch (access) {
    case RegisterAccess::kByteData:
      return smbus_->WriteByteData(command, value);
    case RegisterAccess::kWordProtocol:
      return smbus_->WriteWordRegister(command, value);
    case RegisterAccess::kBlock: {
      // Sends only entry n; the zeroed rest of the image is not transferred.
      RegisterImage image{};
      image[static_cast<size_t>(n)] = value;
      return WriteImage(image, n, 1);
    }
  }
  return hw::Error::kNotSupported;
}

hw::Status I2cClockGenIo::ReadImage(RegisterImage& image, int first, int count) const {
  if (!smbus_) return hw::Error::kNotSupported;
  // The range must lie inside the image: first 30 with count 3 reaches 33, which is more than 32,
  // so it is refused.
  if (first < 0 || count <= 0 || first + count > kRegisterImageSize) return hw::Error::kRefused;
  const std::span<uint8_t> range(image.data() + first, static_cast<size_t>(count));
  const hw::Result<size_t> n =
      smbus_->ReadBlock(static_cast<uint8_t>(first), range, static_cast<size_t>(count));
  if (!n) return n.error();
  // A block read that returns fewer bytes than asked is treated as no answer, so a partial image
  // is never reported as a success.
  if (*n != static_cast<size_t>(count)) return hw::Error::kNoAnswer;
  return {};
}

hw::Status I2cClockGenIo::WriteImage(const RegisterImage& image, int first, int count) const {
  if (!smbus_) return hw::Error::kNotSupported;
  if (first < 0 || count <= 0 || first + count > kRegisterImageSize) return hw::Error::kRefused;
  return smbus_->WriteBlock(
      static_cast<uint8_t>(first),
      std::span<const uint8_t>(image.data() + first, static_cast<size_t>(count)));
}

hw::Result<uint16_t> I2cClockGenIo::HostBridgeVendor() const {
  // The host bridge's IDs are read from PCI configuration space, so these work even without an
  // SMBus client.
  return Io().ReadPciWord(hw::kHostBridge, hw::kPciVendorId);
}
hw::Result<uint16_t> I2cClockGenIo::HostBridgeDevice() const {
  return Io().ReadPciWord(hw::kHostBridge, hw::kPciDeviceId);
}

}  // namespace clocks
