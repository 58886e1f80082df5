/*
 * Turns the driver's buffered requests into typed hardware operations. Control checks the buffer
 * against RequestSize, reads each little-endian field, refuses out-of-range ports, PCI addresses
 * and registers, then calls the back end's virtual primitive and writes any read result back into
 * the same buffer. CallDriver is the gate in front of Control: it refuses a null driver, and it
 * refuses the four port requests when os::IsWinNT() is false.
 */
#include "driver/driver.h"

#include "os/system.h"

namespace hw {
namespace {

// Each 32-bit request field is checked against these limits before it is narrowed, so an oversized
// value is refused rather than truncated.
constexpr uint32_t kMaxPort = 0xFFFF;
constexpr uint32_t kMaxBus = 255;
constexpr uint32_t kMaxDevice = 31;
constexpr uint32_t kMaxFunction = 7;
constexpr uint32_t kMaxRegister = 255;

bool IsPortRequest(uint32_t code) {
  return code == kIoctlReadPortByte || code == kIoctlWritePortByte || code == kIoctlReadPortDword ||
         code == kIoctlWritePortDword;
}

}  // namespace

// The caller keeps o + 4 within the span; Control does so by checking the size first. For example,
// bytes 4C 60 22 00 read as 0x22604C.
uint32_t GetU32(std::span<const uint8_t> b, size_t o) {
  return uint32_t{b[o]} | uint32_t{b[o + 1]} << 8 | uint32_t{b[o + 2]} << 16 |
         uint32_t{b[o + 3]} << 24;
}

uint16_t GetU16(std::span<const uint8_t> b, size_t o) {
  return static_cast<uint16_t>(b[o] | b[o + 1] << 8);
}

// Byte i takes bits 8i to 8i+7, so 0x11223344 is stored as 44 33 22 11.
void PutU32(std::span<uint8_t> b, size_t o, uint32_t v) {
  for (size_t i = 0; i < 4; ++i)
    b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutU16(std::span<uint8_t> b, size_t o, uint16_t v) {
  b[o] = static_cast<uint8_t>(v);
  b[o + 1] = static_cast<uint8_t>(v >> 8);
}

// Unknown codes give 0, and Control treats that as failure before it reads any field.
size_t RequestSize(uint32_t code) {
  switch (code) {
    case kIoctlReadPortByte:
    case kIoctlWritePortByte:
    case kIoctlReadPortDword:
    case kIoctlWritePortDword:
      return layout::kPortSize;
    case kIoctlReadPciWord:
    case kIoctlWritePciByte:
      return layout::kPciSize;
    case kIoctlReadIndexed:
    case kIoctlWriteIndexed:
      return layout::kIndexedSize;
    case kIoctlReadPhysMem:
      return layout::kPhysHeaderSize;
    default:
      return 0;
  }
}

// The && short-circuits: when the index write fails, the data port is never touched.
bool TypedDriver::IndexedRead(uint16_t indexPort, uint16_t dataPort, uint8_t reg, uint8_t& value) {
  return OutByte(indexPort, reg) && InByte(dataPort, value);
}

bool TypedDriver::IndexedWrite(uint16_t indexPort, uint16_t dataPort, uint8_t reg, uint8_t value) {
  return OutByte(indexPort, reg) && OutByte(dataPort, value);
}

bool TypedDriver::Control(uint32_t code, std::span<uint8_t> b) {
  const size_t need = RequestSize(code);
  // Every fixed offset read below lies within `need`, so this one check bounds all the field
  // accesses.
  if (need == 0 || b.size() < need) return false;
  using namespace layout;
  switch (code) {
    case kIoctlReadPortByte:
    case kIoctlWritePortByte:
    case kIoctlReadPortDword:
    case kIoctlWritePortDword: {
      const uint32_t port = GetU32(b, kPortPort);
      // Checked at full width: port 0x10080 would otherwise narrow to 0x0080.
      if (port > kMaxPort) return false;
      const auto p = static_cast<uint16_t>(port);
      if (code == kIoctlReadPortByte) {
        uint8_t v = 0;
        if (!InByte(p, v)) return false;
        // A byte read is zero-extended into the 4-byte result field.
        PutU32(b, kPortResult, v);
        return true;
      }
      if (code == kIoctlReadPortDword) {
        uint32_t v = 0;
        if (!InDword(p, v)) return false;
        PutU32(b, kPortResult, v);
        return true;
      }
      // Only the low 8 bits of the value field are written.
      if (code == kIoctlWritePortByte)
        return OutByte(p, static_cast<uint8_t>(GetU32(b, kPortValue)));
      return OutDword(p, GetU32(b, kPortValue));
    }
    case kIoctlReadPciWord:
    case kIoctlWritePciByte: {
      const uint32_t bus = GetU32(b, kPciBus), dev = GetU32(b, kPciDevice),
                     fn = GetU32(b, kPciFunction), reg = GetU32(b, kPciRegister);
      if (bus > kMaxBus || dev > kMaxDevice || fn > kMaxFunction || reg > kMaxRegister)
        return false;
      const auto B = static_cast<uint8_t>(bus), D = static_cast<uint8_t>(dev),
                 F = static_cast<uint8_t>(fn), R = static_cast<uint8_t>(reg);
      if (code == kIoctlReadPciWord) {
        uint16_t v = 0;
        if (!PciReadWord(B, D, F, R, v)) return false;
        PutU16(b, kPciResult, v);
        return true;
      }
      return PciWriteByte(B, D, F, R, b[kPciWriteValue]);
    }
    case kIoctlReadIndexed:
    case kIoctlWriteIndexed: {
      const uint32_t index = GetU32(b, kIndexedIndexPort), data = GetU32(b, kIndexedDataPort);
      const uint32_t reg = GetU32(b, kIndexedRegister);
      // The register is sent to the index port as one byte.
      if (index > kMaxPort || data > kMaxPort || reg > 0xFF) return false;
      const auto I = static_cast<uint16_t>(index), D = static_cast<uint16_t>(data);
      const auto R = static_cast<uint8_t>(reg);
      if (code == kIoctlReadIndexed) {
        uint8_t v = 0;
        if (!IndexedRead(I, D, R, v)) return false;
        PutU32(b, kIndexedValue, v);
        return true;
      }
      return IndexedWrite(I, D, R, static_cast<uint8_t>(GetU32(b, kIndexedValue)));
    }
    case kIoctlReadPhysMem: {
      const uint32_t address = GetU32(b, kPhysAddress);
      const size_t length = GetU16(b, kPhysLength);
      // The data follows the 6-byte header, so a length of 16 needs at least 22 bytes. A length of
      // 0 passes and hands PhysRead an empty span.
      if (b.size() < kPhysHeaderSize + length) return false;
      return PhysRead(address, b.subspan(kPhysData, length));
    }
    default:
      return false;
  }
}

bool CallDriver(PortIoDriver* driver, uint32_t code, std::span<uint8_t> buffer) {
  if (driver == nullptr) return false;
  if (IsPortRequest(code) && !os::IsWinNT()) return false;
  return driver->Control(code, buffer);
}

}  // namespace hw
