/*
 * Ties one session's driver to typed I/O and to the Super I/O ports at both configuration
 * addresses. It runs south-bridge detection and creates the SMBus adapter at most once, and keeps
 * the session's notes behind their own mutex.
 */
#include "hw/context.h"

#include "os/cpu.h"

namespace hw {

HardwareContext::HardwareContext(PortIoDriver& driver, ContextOptions options)
    : driver_(driver),
      options_(options),
      io_(&driver),
      superIoPrimary_(io_, kSuperIoPrimaryPort),
      superIoSecondary_(io_, kSuperIoSecondaryPort) {}

const SouthBridgeInfo& HardwareContext::DetectSmbus() {
  if (detected_) return southBridge_;
  // The flag is set before detecting, so a later call returns the first result even when it
  // created no adapter.
  detected_ = true;
  southBridge_ = options_.southBridge ? *options_.southBridge : DetectSouthBridge(io_);
  smbus_ = CreateSmbusAdapter(io_, southBridge_, options_.forceSmbusWrites);
  return southBridge_;
}

SuperIoPort& HardwareContext::SuperIo(uint16_t indexPort) {
  // Every index port other than the secondary one selects the primary port.
  return indexPort == kSuperIoSecondaryPort ? superIoSecondary_ : superIoPrimary_;
}

os::CpuSource& HardwareContext::Cpu() const {
  // A back end that presents its own processor is used; otherwise the host's processor.
  if (os::CpuSource* own = driver_.Processor()) return *own;
  return os::HostCpu();
}

void HardwareContext::NoteLeftAlone(std::string sentence) {
  const std::lock_guard lock(notesMutex_);
  leftAlone_.push_back(std::move(sentence));
}

std::vector<std::string> HardwareContext::LeftAlone() const {
  const std::lock_guard lock(notesMutex_);
  return leftAlone_;
}

}  // namespace hw
