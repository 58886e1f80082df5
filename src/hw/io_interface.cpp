#include "hw/io_interface.h"

#include <algorithm>
#include <array>
#include <vector>

#include "driver/driver.h"
#include "hw/smbus.h"
#include "os/clock.h"

namespace hw {
namespace {

bool PortRead(uint32_t code, uint32_t port, uint32_t& value) {
  std::array<uint8_t, layout::kPortSize> b{};
  PutU32(b, layout::kPortPort, port);
  if (!CallDriver(code, b)) return false;
  value = GetU32(b, layout::kPortResult);
  return true;
}

bool PortWrite(uint32_t code, uint32_t port, uint32_t value) {
  std::array<uint8_t, layout::kPortSize> b{};
  PutU32(b, layout::kPortPort, port);
  PutU32(b, layout::kPortValue, value);
  return CallDriver(code, b);
}

std::array<uint8_t, layout::kPciSize> PciRequest(uint8_t bus, uint8_t device, uint8_t function,
                                                 uint8_t reg) {
  std::array<uint8_t, layout::kPciSize> b{};
  PutU32(b, layout::kPciBus, bus);
  PutU32(b, layout::kPciDevice, device);
  PutU32(b, layout::kPciFunction, function);
  PutU32(b, layout::kPciRegister, reg);
  return b;
}

}  // namespace

bool IOInterface::ReadPortByte(uint32_t port, uint32_t& value) const {
  uint32_t v = 0;
  if (!PortRead(kIoctlReadPortByte, port, v)) return false;
  value = v & 0xFF;
  return true;
}

bool IOInterface::WritePortByte(uint32_t port, uint32_t value) const {
  return PortWrite(kIoctlWritePortByte, port, value & 0xFF);
}

bool IOInterface::ReadPortDword(uint32_t port, uint32_t& value) const {
  return PortRead(kIoctlReadPortDword, port, value);
}

bool IOInterface::WritePortDword(uint32_t port, uint32_t value) const {
  return PortWrite(kIoctlWritePortDword, port, value);
}

bool IOInterface::ReadIndexed(uint32_t indexPort, uint32_t dataPort, uint32_t reg,
                              uint32_t& value) const {
  std::array<uint8_t, layout::kIndexedSize> b{};
  PutU32(b, layout::kIndexedIndexPort, indexPort);
  PutU32(b, layout::kIndexedDataPort, dataPort);
  PutU32(b, layout::kIndexedRegister, reg);
  if (!CallDriver(kIoctlReadIndexed, b)) return false;
  value = GetU32(b, layout::kIndexedValue) & 0xFF;
  return true;
}

bool IOInterface::WriteIndexed(uint32_t indexPort, uint32_t dataPort, uint32_t reg,
                               uint32_t value) const {
  std::array<uint8_t, layout::kIndexedSize> b{};
  PutU32(b, layout::kIndexedIndexPort, indexPort);
  PutU32(b, layout::kIndexedDataPort, dataPort);
  PutU32(b, layout::kIndexedRegister, reg);
  PutU32(b, layout::kIndexedValue, value & 0xFF);
  return CallDriver(kIoctlWriteIndexed, b);
}

uint16_t IOInterface::ReadPciWord(uint8_t bus, uint8_t device, uint8_t function,
                                  uint8_t reg) const {
  auto b = PciRequest(bus, device, function, reg);
  if (!CallDriver(kIoctlReadPciWord, b)) return 0;
  return GetU16(b, layout::kPciResult);
}

bool IOInterface::WritePciByte(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                               uint8_t value) const {
  auto b = PciRequest(bus, device, function, reg);
  b[layout::kPciWriteValue] = value;
  return CallDriver(kIoctlWritePciByte, b);
}

bool IOInterface::ReadPhysMem(uint32_t address, std::span<uint8_t> buffer, uint16_t length) const {
  std::vector<uint8_t> b(layout::kPhysHeaderSize + length, 0);
  PutU32(b, layout::kPhysAddress, address);
  PutU16(b, layout::kPhysLength, length);
  if (!CallDriver(kIoctlReadPhysMem, b)) return false;
  const size_t n = std::min<size_t>(length > 0 ? length - 1u : 0u, buffer.size());
  std::copy_n(b.begin() + layout::kPhysData, n, buffer.begin());
  return true;
}

void IOInterface::Delay(uint32_t ms) const {
  os::Clock::Delay(ms);
}

bool IOInterface::DetectSmbusHost() const {
  return hw::DetectSmbusHost();
}

}  // namespace hw
