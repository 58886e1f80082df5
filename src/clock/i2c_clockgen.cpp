#include "clock/i2c_clockgen.h"

#include <charconv>
#include <cmath>

namespace clocks {
namespace {

// The south bridges whose SMBus serves the clock generator. nVidia south bridges have their
// clocks in the chipset, and the others are unsupported.
bool ServesClockGenerator(const hw::SmbusHostModel& host) {
  return host.family != hw::HostFamily::kNvidia;
}

constexpr uint8_t kPciVendorId = 0x00, kPciDeviceId = 0x02;

}  // namespace

double RoundTo(double value, int decimals) {
  if (!std::isfinite(value)) return 0.0;
  char text[64];
  const auto [end, ec] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return value;
  double back = 0.0;
  std::from_chars(text, end, back);
  return back;
}

I2cClockGenIo::I2cClockGenIo(machine::MachineState& machine, std::string name,
                             std::string description, int32_t watchdogTicks, int32_t watchdogTickMs)
    : machine_(machine),
      name_(std::move(name)),
      description_(std::move(description)),
      watchdogTicks_(watchdogTicks),
      watchdogTickMs_(watchdogTickMs) {
  const hw::SmbusHostModel* host = hw::FindSmbusHostModel(hw::SmbusHostType);
  if (host && ServesClockGenerator(*host))
    smbus_ = hw::CreateSmbusHost(host->code, kClockGenAddress);
}

I2cClockGenIo::~I2cClockGenIo() = default;

uint8_t I2cClockGenIo::ReadRegister(RegisterAccess access, int n) {
  if (!smbus_) return 0;
  uint32_t v = 0;
  const auto command = static_cast<uint8_t>(kRegisterCommand + n);
  switch (access) {
    case RegisterAccess::kByteData:
      smbus_->ReadByte(v, command);
      break;
    case RegisterAccess::kWordProtocol:
      smbus_->ReadWord(v, command);
      break;
    case RegisterAccess::kBlock: {
      RegisterImage image{};
      if (ReadImage(image, n, 1) == 1) v = image[n];
      break;
    }
  }
  return static_cast<uint8_t>(v);
}

void I2cClockGenIo::WriteRegister(RegisterAccess access, int n, uint8_t value) {
  if (!smbus_) return;
  const auto command = static_cast<uint8_t>(kRegisterCommand + n);
  switch (access) {
    case RegisterAccess::kByteData:
      smbus_->WriteByte(value, command);
      break;
    case RegisterAccess::kWordProtocol:
      smbus_->WriteWord(value, command);
      break;
    case RegisterAccess::kBlock: {
      RegisterImage image{};
      image[n] = value;
      WriteImage(image, n, 1);
      break;
    }
  }
}

int I2cClockGenIo::ReadImage(RegisterImage& image, int first, int count) {
  if (!smbus_) return 0;
  return smbus_->ReadBlock(image, static_cast<uint8_t>(first), count);
}

int I2cClockGenIo::WriteImage(const RegisterImage& image, int first, int count) {
  if (!smbus_) return 0;
  return smbus_->WriteBlock(image, static_cast<uint8_t>(first), count);
}

uint16_t I2cClockGenIo::HostBridgeVendor() const {
  return ReadPciWord(0, 0, 0, kPciVendorId);
}
uint16_t I2cClockGenIo::HostBridgeDevice() const {
  return ReadPciWord(0, 0, 0, kPciDeviceId);
}

}  // namespace clocks
