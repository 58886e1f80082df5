// Typed access to ports, PCI configuration space and physical memory through the driver of one
// machine session. Chip objects reach the hardware through the IOInterface of the session's
// hardware context; every read says whether it produced a value.
#pragma once

#include <cstdint>
#include <span>

#include "driver/driver.h"
#include "hw/result.h"

namespace hw {

// A PCI function.
struct PciAddress {
  uint8_t bus = 0, device = 0, function = 0;
  friend bool operator==(const PciAddress&, const PciAddress&) = default;
};
inline constexpr PciAddress kHostBridge{0, 0, 0};

// PCI configuration header registers.
inline constexpr uint8_t kPciVendorId = 0x00;
inline constexpr uint8_t kPciDeviceId = 0x02;
inline constexpr uint8_t kPciRevisionId = 0x08;

class IOInterface {
 public:
  explicit IOInterface(PortIoDriver* driver = nullptr) : driver_(driver) {}
  PortIoDriver* Driver() const { return driver_; }

  Result<uint8_t> ReadPortByte(uint16_t port) const;
  Status WritePortByte(uint16_t port, uint8_t value) const;
  Result<uint32_t> ReadPortDword(uint16_t port) const;
  Status WritePortDword(uint16_t port, uint32_t value) const;

  // Index port written with `reg`, then the data port read or written, as one request.
  Result<uint8_t> ReadIndexed(uint16_t indexPort, uint16_t dataPort, uint8_t reg) const;
  Status WriteIndexed(uint16_t indexPort, uint16_t dataPort, uint8_t reg, uint8_t value) const;

  // The 16-bit configuration word at `reg`.
  Result<uint16_t> ReadPciWord(PciAddress at, uint8_t reg) const;
  // One configuration byte, read as the aligned word that holds it.
  Result<uint8_t> ReadPciByte(PciAddress at, uint8_t reg) const;
  Status WritePciByte(PciAddress at, uint8_t reg, uint8_t value) const;
  // Register = (register & ~mask) | (value & mask), as hw::UpdateBits does it: nothing is
  // written when the read failed or the register already holds the value.
  Status UpdatePciByte(PciAddress at, uint8_t reg, uint8_t mask, uint8_t value) const;

  // Reads `length` bytes at `address` and copies the first length - 1 of them into `buffer`
  // (never more than it holds); the byte after them stays as the caller preset it, so a zeroed
  // buffer always holds a terminated text.
  Status ReadPhysMem(uint32_t address, std::span<uint8_t> buffer, uint16_t length) const;

  // Waits at least `ms` milliseconds (hardware settling times).
  void Delay(double ms) const;

 private:
  PortIoDriver* driver_;
};

}  // namespace hw
