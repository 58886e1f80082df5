#include "platform/msupport.h"

#include "hw/smbus.h"
#include "os/system.h"
#include "platform/detection.h"
#include "platform/identity.h"

namespace platform {

MSupport::MSupport(MSupportOptions options) : MachineState(std::move(options.settingsPath)) {
  Ui = options.ui;
  Prompts = options.prompts;

  // A sibling utility drives the same chips: refuse to run beside it.
  if (os::NamedLock::IsHeld(kSiblingLockName)) {
    state_ = StartState::kSiblingRunning;
    if (Prompts) Prompts->ShowMessage("", kSiblingMessage);
    return;
  }
  instanceLock_ = os::NamedLock::TryAcquire(kInstanceLockName);
  if (!instanceLock_) {
    state_ = StartState::kSecondCopy;
    return;
  }

  IsWinNT = os::IsWinNT();
  IsWow64 = false;

  if (options.openDriver) driver_ = options.openDriver(driverError_);
  if (!driver_) {
    if (driverError_.empty()) driverError_ = "No port-I/O driver is available.";
    state_ = StartState::kDriverMissing;
    return;
  }
  hw::SetDriverHandle(driver_.get());

  MeasuredCpuMHz = 0;
  FsbMHz = MemClockMHz = PcieMHz = PciMHz = 0;
  DefFsbMHz = DefMemClockMHz = DefPcieMHz = DefPciMHz = 0;
  ClockStepMHz = 5;
  TurboStep3MHz = 5;
  TurboStep6MHz = 8;
  TurboStep9MHz = 10;
  WideClockRange = false;
  CpuVoltState = MemVoltState = ChipVoltState = FsbVoltState = 0;

  HwLock = std::make_unique<os::Semaphore>(1, 1);
  UseWatchdog2 = false;

  RunDetection();
}

MSupport::~MSupport() {
  Mch = nullptr;
  mch_.reset();
  HwLock.reset();
  if (driver_) {
    hw::SetDriverHandle(nullptr);
    hw::ResetSmbusHost();
    driver_.reset();
  }
}

void MSupport::RunDetection() {
  ReadBiosId(*this);
  ApplyBoardRevision(*this);
  ReadCpuSocket(*this);

  mch_ = DetectFirst<clocks::PciMchIo>(MemoryControllerCandidates(), *this,
                                       clocks::CreateMemoryController);
  Mch = mch_.get();
  if (Mch) MchName = Mch->Name();

  hw::DetectSmbusHost();
  const SouthBridgeLabel sb = SouthBridgeNameFor(hw::SmbusHostType);
  SouthBridgeName = sb.name;
  SouthBridgeVendor = sb.vendor;

  RefreshClocks();
}

std::string MSupport::ReadSetting(std::string_view section, std::string_view key) const {
  return Config.ReadString(section, key);
}

void MSupport::WriteSetting(std::string_view section, std::string_view key,
                            std::string_view value) {
  Config.WriteString(section, key, value);
}

void MSupport::RefreshClocks() {}

}  // namespace platform
