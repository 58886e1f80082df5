// The port-I/O driver: nine buffered requests that reach ports, PCI configuration space and
// physical memory. Everything that touches hardware goes through the driver a machine session
// opened. Back ends: the simulated board (default), Linux device files, the Windows kernel
// driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace os {
class CpuSource;
}

namespace hw {

// Request codes: device type 0x22, buffered method, read access.
enum DriverRequest : uint32_t {
  kIoctlReadPortByte = 0x22604C,
  kIoctlWritePortByte = 0x226050,
  kIoctlReadPortDword = 0x226078,
  kIoctlWritePortDword = 0x22607C,
  kIoctlReadPciWord = 0x226048,
  kIoctlWritePciByte = 0x22605C,
  kIoctlReadIndexed = 0x226024,
  kIoctlWriteIndexed = 0x226040,
  kIoctlReadPhysMem = 0x226044,
};

// Buffer layouts (byte offsets, little-endian fields). One buffer carries the request in and
// the result out.
namespace layout {
inline constexpr size_t kPortSize = 12;  // 0 port, 4 result, 8 value
inline constexpr size_t kPortPort = 0;
inline constexpr size_t kPortResult = 4;
inline constexpr size_t kPortValue = 8;

inline constexpr size_t kPciSize = 20;  // 0 bus, 4 device, 8 function, 12 register
inline constexpr size_t kPciBus = 0;
inline constexpr size_t kPciDevice = 4;
inline constexpr size_t kPciFunction = 8;
inline constexpr size_t kPciRegister = 12;
inline constexpr size_t kPciResult = 16;      // u16
inline constexpr size_t kPciWriteValue = 18;  // u8

inline constexpr size_t kIndexedSize = 20;  // 0 index port, 4 data port, 8 register
inline constexpr size_t kIndexedIndexPort = 0;
inline constexpr size_t kIndexedDataPort = 4;
inline constexpr size_t kIndexedRegister = 8;
inline constexpr size_t kIndexedValue = 12;  // result of a read, value of a write

inline constexpr size_t kPhysHeaderSize = 6;  // 0 address, 4 length (u16), 6 the bytes
inline constexpr size_t kPhysAddress = 0;
inline constexpr size_t kPhysLength = 4;
inline constexpr size_t kPhysData = 6;
}  // namespace layout

uint32_t GetU32(std::span<const uint8_t> b, size_t offset);
uint16_t GetU16(std::span<const uint8_t> b, size_t offset);
void PutU32(std::span<uint8_t> b, size_t offset, uint32_t v);
void PutU16(std::span<uint8_t> b, size_t offset, uint16_t v);

// The size a request's buffer must have (physical reads: the header; the data follows).
size_t RequestSize(uint32_t code);

// An operating-system driver that has claimed a PCI function: it programs that function's
// registers on its own, with no lock shared with this program.
struct KernelDriverBinding {
  std::string driver;  // the driver's name
  std::string module;  // the loadable module that holds it; empty when built into the kernel
  bool bound = true;   // bound to the PCI function (else it drives the controller without)
};

class PortIoDriver {
 public:
  virtual ~PortIoDriver() = default;
  // Serves one request in place; false when it failed.
  virtual bool Control(uint32_t code, std::span<uint8_t> buffer) = 0;
  // One line for the user: what this driver reaches.
  virtual std::string Describe() const = 0;
  // The system's own driver that drives the SMBus controller at PCI function
  // bus:device.function, whose registers sit at I/O `ioBase`, if the back end can tell and one
  // does: bound to the function, or using the controller without binding to it.
  virtual std::optional<KernelDriverBinding> KernelSmbusDriver(uint8_t /*bus*/, uint8_t /*device*/,
                                                               uint8_t /*function*/,
                                                               uint16_t /*ioBase*/) const {
    return std::nullopt;
  }
  // The system's own driver that claimed I/O port `port` (a hardware-monitor driver on the
  // environment controller's ports), if the back end can tell and one did.
  virtual std::optional<std::string> IoPortClaim(uint16_t /*port*/) const { return std::nullopt; }
  // The processor the program runs on as this back end presents it (the simulated board has
  // its own); null for the machine's own processor.
  virtual os::CpuSource* Processor() { return nullptr; }
};

// A back end that serves typed operations; the request decoding and its checks (buffer size,
// port and PCI ranges) are done once here.
class TypedDriver : public PortIoDriver {
 public:
  bool Control(uint32_t code, std::span<uint8_t> buffer) final;

 protected:
  virtual bool InByte(uint16_t port, uint8_t& value) = 0;
  virtual bool OutByte(uint16_t port, uint8_t value) = 0;
  virtual bool InDword(uint16_t port, uint32_t& value) = 0;
  virtual bool OutDword(uint16_t port, uint32_t value) = 0;
  virtual bool PciReadWord(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                           uint16_t& value) = 0;
  virtual bool PciWriteByte(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                            uint8_t value) = 0;
  // Index port written with the register number, then the data port read or written; one
  // request at a time.
  virtual bool IndexedRead(uint16_t indexPort, uint16_t dataPort, uint8_t reg, uint8_t& value);
  virtual bool IndexedWrite(uint16_t indexPort, uint16_t dataPort, uint8_t reg, uint8_t value);
  virtual bool PhysRead(uint32_t address, std::span<uint8_t> out) = 0;
};

// Sends a request to `driver`. Fails without a call when there is no driver, and the four port
// requests also fail when the system does not allow port access to user programs.
bool CallDriver(PortIoDriver* driver, uint32_t code, std::span<uint8_t> buffer);

}  // namespace hw
