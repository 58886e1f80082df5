// The port-I/O driver on Linux, served by the kernel's own devices: /dev/port for I/O ports,
// the sysfs config files for PCI configuration space, /dev/mem for the BIOS area and
// memory-mapped registers. Chosen only when the user asks for real hardware.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "driver/driver.h"

namespace hw {

// Where the kernel's device and sysfs trees are: "/" on a running system; tests point it at a
// tree of their own.
struct LinuxPaths {
  std::string root = "/";

  std::string Port() const;        // <root>/dev/port
  std::string Mem() const;         // <root>/dev/mem
  std::string PciDevices() const;  // <root>/sys/bus/pci/devices
  std::string PciDrivers() const;  // <root>/sys/bus/pci/drivers
  std::string Lockdown() const;    // <root>/sys/kernel/security/lockdown
  std::string Proc() const;        // <root>/proc
  std::string IoPorts() const;     // <root>/proc/ioports
  // The sysfs directory of a PCI function in domain 0: .../devices/0000:bb:dd.f
  std::string PciFunction(uint8_t bus, uint8_t device, uint8_t function) const;
  bool IsLiveSystem() const;  // the root is the running system's own
};

// The kernel's lockdown mode from the text of its lockdown file ("none [integrity]
// confidentiality"): the bracketed word, or nothing when the text names none.
std::optional<std::string> ParseLockdownMode(const std::string& text);

// The owner of port `port` in the text of /proc/ioports: the name of the innermost region that
// holds the port, when that region is a driver's claim rather than a container that only
// reserves the range for others (a PCI bus window, a PCI function's BAR, a Plug-and-Play
// reservation).
std::optional<std::string> IoPortOwner(const std::string& ioports, uint16_t port);

// The kernel's PCI driver that names its SMBus adapters like `adapterName` ("SMBus Via Pro
// adapter at 0400" is i2c-viapro's vt596_smbus), if it is one of the SMBus drivers of the
// chipsets this program knows.
std::optional<std::string> DriverOfAdapterName(const std::string& adapterName);

// Why the kernel refused raw access to device `path` with `error` (an errno value), as one
// sentence: its lockdown, a missing privilege, or the system's own reason.
std::string RefusalSentence(const LinuxPaths& paths, const std::string& path, int error);

class LinuxDriver final : public TypedDriver {
 public:
  // Opens the devices and proves each with a harmless read (the POST-code port, a byte of the
  // BIOS area), before anything is written. Null, with one sentence for the user in `error`,
  // when a device is missing, the process lacks the privilege, or the kernel's lockdown refuses
  // raw access.
  static std::unique_ptr<LinuxDriver> Open(const LinuxPaths& paths, std::string& error);
  ~LinuxDriver() override;
  LinuxDriver(const LinuxDriver&) = delete;
  LinuxDriver& operator=(const LinuxDriver&) = delete;

  std::string Describe() const override;
  // A kernel driver uses the controller when it registered an i2c adapter on the function (an
  // `i2c-N` child; i2c-viapro does that and then declines the function, so that no `driver`
  // link ever appears), when it claimed the range at the controller's base (/proc/ioports), or
  // when it is bound to the function (its `driver` link); named in that order.
  // The region of /proc/ioports that holds `port`, named as its claimant named it.
  std::optional<std::string> IoPortClaim(uint16_t port) const override;
  std::optional<KernelDriverBinding> KernelSmbusDriver(uint8_t bus, uint8_t device,
                                                       uint8_t function,
                                                       uint16_t ioBase) const override;

 protected:
  bool InByte(uint16_t port, uint8_t& value) override;
  bool OutByte(uint16_t port, uint8_t value) override;
  bool InDword(uint16_t port, uint32_t& value) override;
  bool OutDword(uint16_t port, uint32_t value) override;
  bool PciReadWord(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                   uint16_t& value) override;
  bool PciWriteByte(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                    uint8_t value) override;
  bool IndexedRead(uint16_t indexPort, uint16_t dataPort, uint8_t reg, uint8_t& value) override;
  bool IndexedWrite(uint16_t indexPort, uint16_t dataPort, uint8_t reg, uint8_t value) override;
  bool PhysRead(uint32_t address, std::span<uint8_t> out) override;

 private:
  LinuxDriver(LinuxPaths paths, int portFd, int memFd);
  bool PortRead(uint16_t port, uint8_t& value);
  bool PortWrite(uint16_t port, uint8_t value);
  bool RawPortAccess();

  const LinuxPaths paths_;
  const int portFd_;
  const int memFd_;
  // One request at a time: an indexed access is two port accesses that nothing may split.
  std::mutex mutex_;
  std::once_flag rawPortsOnce_;
  bool rawPorts_ = false;
};

}  // namespace hw
