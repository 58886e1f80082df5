// The hardware of one machine session: the driver back end, typed port/PCI/memory access, the
// SMBus adapter of the detected controller, the Super I/O configuration ports and the
// processor. The session owns it and hands it explicitly to every chip object; nothing about
// the hardware is process-wide, so two sessions on two boards can run side by side.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "hw/io_interface.h"
#include "hw/smbus.h"
#include "hw/super_io.h"

namespace os {
class CpuSource;
}

namespace hw {

struct ContextOptions {
  // The user's choice to write to the SMBus even while the operating system's own driver
  // drives its controller.
  bool forceSmbusWrites = false;
  // The south bridge, when it is known without probing PCI (a back end that names its own
  // controller); detection uses it as found.
  std::optional<SouthBridgeInfo> southBridge;
};

class HardwareContext {
 public:
  // `driver` must outlive the context.
  explicit HardwareContext(PortIoDriver& driver, ContextOptions options = {});
  HardwareContext(const HardwareContext&) = delete;
  HardwareContext& operator=(const HardwareContext&) = delete;

  PortIoDriver& Driver() const { return driver_; }
  const IOInterface& Io() const { return io_; }

  // Identifies the south bridge and creates the SMBus adapter, once; later calls return the
  // first result.
  const SouthBridgeInfo& DetectSmbus();
  // What detection found (nothing before it ran).
  const SouthBridgeInfo& SouthBridge() const { return southBridge_; }
  // The adapter of the detected controller; null before detection, or when the south bridge
  // has no controller this program drives.
  SmbusAdapter* Smbus() const { return smbus_.get(); }

  // The Super I/O configuration port at 0x2E or 0x4E.
  SuperIoPort& SuperIo(uint16_t indexPort = kSuperIoPrimaryPort);

  // The processor as the back end presents it.
  os::CpuSource& Cpu() const;

  // What detection left alone because an operating-system driver drives it, one sentence each
  // ("the kernel's it87 driver drives the hardware monitor at 0x0290; ...").
  void NoteLeftAlone(std::string sentence);
  std::vector<std::string> LeftAlone() const;

 private:
  PortIoDriver& driver_;
  const ContextOptions options_;
  const IOInterface io_;
  bool detected_ = false;
  SouthBridgeInfo southBridge_;
  std::unique_ptr<SmbusAdapter> smbus_;
  SuperIoPort superIoPrimary_;
  SuperIoPort superIoSecondary_;
  mutable std::mutex notesMutex_;
  std::vector<std::string> leftAlone_;
};

}  // namespace hw
