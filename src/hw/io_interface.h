// Typed access to ports, PCI configuration space and physical memory through the one open
// driver. The base of every hardware-access class; it holds no data, so a temporary on the
// stack serves as well as a chip object.
#pragma once

#include <cstdint>
#include <span>

namespace hw {

class IOInterface {
 public:
  // Port reads leave `value` untouched on failure; the byte read has its upper bits clear.
  bool ReadPortByte(uint32_t port, uint32_t& value) const;
  bool WritePortByte(uint32_t port, uint32_t value) const;
  bool ReadPortDword(uint32_t port, uint32_t& value) const;
  bool WritePortDword(uint32_t port, uint32_t value) const;

  // Index port written with `reg`, then the data port read (low byte) or written.
  bool ReadIndexed(uint32_t indexPort, uint32_t dataPort, uint32_t reg, uint32_t& value) const;
  bool WriteIndexed(uint32_t indexPort, uint32_t dataPort, uint32_t reg, uint32_t value) const;

  // The 16-bit configuration word at `reg`; 0 on failure.
  uint16_t ReadPciWord(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) const;
  bool WritePciByte(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                    uint8_t value) const;

  // Reads `length` bytes at `address` and copies the first length - 1 of them into `buffer`
  // (never more than it holds); the byte after them stays as the caller preset it, so a zeroed
  // buffer always holds a terminated text.
  bool ReadPhysMem(uint32_t address, std::span<uint8_t> buffer, uint16_t length) const;

  // Waits at least `ms` milliseconds (hardware settling times).
  void Delay(uint32_t ms) const;

  // Identifies the SMBus host controller once per process (see smbus.h).
  bool DetectSmbusHost() const;
};

}  // namespace hw
