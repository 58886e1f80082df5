/*
 * Each port, indexed and PCI method packs its arguments as numbers at fixed layout offsets in a
 * request buffer, passes it to CallDriver with one ioctl code, and reads any result back from that
 * same buffer. A failed driver call always becomes Error::kIo. Byte reads of PCI space go through
 * ReadPciWord, and UpdatePciByte chains ReadPciByte and WritePciByte through hw::UpdateBits.
 */
#include "hw/io_interface.h"

#include <algorithm>
#include <array>
#include <vector>

#include "hw/update_bits.h"
#include "os/clock.h"

namespace hw {
namespace {

// Clears bit 0 so an odd register rounds down to the aligned word that holds it (0x09 becomes
// 0x08).
constexpr uint8_t kPciWordAlign = 0xFE;
constexpr unsigned kBitsPerByte = 8;

// Bus, device, function and register each fill a 32-bit field; the rest of the buffer stays zero
// for the driver's result or a written value.
std::array<uint8_t, layout::kPciSize> PciRequest(PciAddress at, uint8_t reg) {
  std::array<uint8_t, layout::kPciSize> b{};
  PutU32(b, layout::kPciBus, at.bus);
  PutU32(b, layout::kPciDevice, at.device);
  PutU32(b, layout::kPciFunction, at.function);
  PutU32(b, layout::kPciRegister, reg);
  return b;
}

}  // namespace

const char* ErrorText(Error error) {
  switch (error) {
    case Error::kIo:
      return "the hardware request failed";
    case Error::kNoAnswer:
      return "no answer from the device";
    case Error::kTimeout:
      return "the controller did not finish in time";
    case Error::kBusBusy:
      return "the controller stayed busy";
    case Error::kKernelDriver:
      return "the operating system's own driver drives the controller";
    case Error::kNotSupported:
      return "not supported by this controller";
    case Error::kLockTimeout:
      return "the hardware stayed in use by another operation";
    case Error::kRefused:
      return "the chip cannot take that value";
  }
  // Reached only by a value outside the listed enumerators.
  return "unknown failure";
}

Result<uint8_t> IOInterface::ReadPortByte(uint16_t port) const {
  std::array<uint8_t, layout::kPortSize> b{};
  PutU32(b, layout::kPortPort, port);
  if (!CallDriver(driver_, kIoctlReadPortByte, b)) return Error::kIo;
  // The result field is 32 bits wide; only its low byte is the port's value.
  return static_cast<uint8_t>(GetU32(b, layout::kPortResult));
}

Status IOInterface::WritePortByte(uint16_t port, uint8_t value) const {
  std::array<uint8_t, layout::kPortSize> b{};
  PutU32(b, layout::kPortPort, port);
  PutU32(b, layout::kPortValue, value);
  if (!CallDriver(driver_, kIoctlWritePortByte, b)) return Error::kIo;
  return {};
}

Result<uint32_t> IOInterface::ReadPortDword(uint16_t port) const {
  std::array<uint8_t, layout::kPortSize> b{};
  PutU32(b, layout::kPortPort, port);
  if (!CallDriver(driver_, kIoctlReadPortDword, b)) return Error::kIo;
  return GetU32(b, layout::kPortResult);
}

Status IOInterface::WritePortDword(uint16_t port, uint32_t value) const {
  std::array<uint8_t, layout::kPortSize> b{};
  PutU32(b, layout::kPortPort, port);
  PutU32(b, layout::kPortValue, value);
  if (!CallDriver(driver_, kIoctlWritePortDword, b)) return Error::kIo;
  return {};
}

Result<uint8_t> IOInterface::ReadIndexed(uint16_t indexPort, uint16_t dataPort, uint8_t reg) const {
  std::array<uint8_t, layout::kIndexedSize> b{};
  PutU32(b, layout::kIndexedIndexPort, indexPort);
  PutU32(b, layout::kIndexedDataPort, dataPort);
  PutU32(b, layout::kIndexedRegister, reg);
  // Index write and data read travel as one driver call, so no other request can land between
  // them.
  if (!CallDriver(driver_, kIoctlReadIndexed, b)) return Error::kIo;
  return static_cast<uint8_t>(GetU32(b, layout::kIndexedValue));
}

Status IOInterface::WriteIndexed(uint16_t indexPort, uint16_t dataPort, uint8_t reg,
                                 uint8_t value) const {
  std::array<uint8_t, layout::kIndexedSize> b{};
  PutU32(b, layout::kIndexedIndexPort, indexPort);
  PutU32(b, layout::kIndexedDataPort, dataPort);
  PutU32(b, layout::kIndexedRegister, reg);
  PutU32(b, layout::kIndexedValue, value);
  if (!CallDriver(driver_, kIoctlWriteIndexed, b)) return Error::kIo;
  return {};
}

Result<uint16_t> IOInterface::ReadPciWord(PciAddress at, uint8_t reg) const {
  auto b = PciRequest(at, reg);
  if (!CallDriver(driver_, kIoctlReadPciWord, b)) return Error::kIo;
  return GetU16(b, layout::kPciResult);
}

Result<uint8_t> IOInterface::ReadPciByte(PciAddress at, uint8_t reg) const {
  const Result<uint16_t> word = ReadPciWord(at, static_cast<uint8_t>(reg & kPciWordAlign));
  if (!word) return word.error();
  // With word 0x1234 at register 0x08, register 0x08 yields 0x34 (low byte) and 0x09 yields 0x12
  // (high byte).
  return static_cast<uint8_t>((reg & 1u) != 0 ? *word >> kBitsPerByte : *word);
}

Status IOInterface::WritePciByte(PciAddress at, uint8_t reg, uint8_t value) const {
  auto b = PciRequest(at, reg);
  // The value goes in as one raw byte, and the register is not aligned to a word.
  b[layout::kPciWriteValue] = value;
  if (!CallDriver(driver_, kIoctlWritePciByte, b)) return Error::kIo;
  return {};
}

Status IOInterface::UpdatePciByte(PciAddress at, uint8_t reg, uint8_t mask, uint8_t value) const {
  return hw::UpdateBits(
      mask, value, [&] { return ReadPciByte(at, reg); },
      [&](uint8_t next) { return WritePciByte(at, reg, next); });
}

Status IOInterface::ReadPhysMem(uint32_t address, std::span<uint8_t> buffer,
                                uint16_t length) const {
  // Header followed by `length` data bytes, which the driver fills in.
  std::vector<uint8_t> b(layout::kPhysHeaderSize + length, 0);
  PutU32(b, layout::kPhysAddress, address);
  PutU16(b, layout::kPhysLength, length);
  if (!CallDriver(driver_, kIoctlReadPhysMem, b)) return Error::kIo;
  // Copies one byte fewer than requested, capped by the buffer: length 16 into 32 bytes copies 15
  // and leaves byte 15 as preset; length 0 copies nothing.
  const size_t n = std::min<size_t>(length > 0 ? length - 1u : 0u, buffer.size());
  std::copy_n(b.begin() + layout::kPhysData, n, buffer.begin());
  return {};
}

void IOInterface::Delay(double ms) const {
  // The wait comes from the OS clock, not the driver.
  os::Clock::Delay(ms);
}

}  // namespace hw
