#include "platform/msupport.h"

#include <ostream>

#include "hw/smbus.h"
#include "os/clock.h"
#include "os/system.h"
#include "platform/detection.h"
#include "machine/identity.h"

namespace platform {
namespace {
// The pause after arming the watchdog before the clock moves.
constexpr double kWatchdogSettleMs = 100.0;
}  // namespace

MSupport::MSupport(MSupportOptions options) : machine::MachineState(std::move(options.settingsPath)) {
  Ui = options.ui;
  Prompts = options.prompts;
  trace_ = options.trace;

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
  clockGen_.reset();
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
  machine::ReadBiosId(*this);
  machine::ApplyBoardRevision(*this);
  machine::ReadCpuSocket(*this);

  mch_ = DetectFirst<clocks::PciMchIo>(MemoryControllerCandidates(), *this,
                                       clocks::CreateMemoryController);
  Mch = mch_.get();
  if (Mch) MchName = Mch->Name();

  hw::DetectSmbusHost();
  const SouthBridgeLabel sb = SouthBridgeNameFor(hw::SmbusHostType);
  SouthBridgeName = sb.name;
  SouthBridgeVendor = sb.vendor;

  DetectClocks();
  RefreshClocks();
}

void MSupport::DetectClocks() {
  clockGen_ = DetectFirst<clocks::I2cClockGenIo>(ClockGeneratorCandidates(), *this,
                                                 clocks::CreateClockGenerator);
  if (!clockGen_) return;
  UseWatchdog2 = BoardBool("WDFunction2");
  ClockGenName = clockGen_->Name();
  WatchdogTicks = clockGen_->WatchdogTicks();
  WatchdogTickMs = clockGen_->WatchdogTickMs();

  DefFsbMHz = clockGen_->GetDefaultFsb();
  if (Mch) DefMemClockMHz = Mch->GetMemClock(DefFsbMHz);
  DefPcieMHz = clockGen_->GetPcieClock(DefFsbMHz);
  DefPciMHz = clockGen_->GetPciClock(DefFsbMHz);

  // Another board or processor: what was safe before proves nothing now.
  if (machine::HardwareChanged(*this)) {
    Config.WriteString(machine::kOverclockSection, machine::kSafeFreqKey, "");
    Config.WriteString(machine::kOverclockSection, machine::kHwDefCpuClkKey, machine::FormatNumber(DefFsbMHz));
    WriteInWatch(false);
  }
  FsbMHz = clockGen_->GetFsb();
}

void MSupport::ArmClockWatchdog(bool countDown) {
  (void)countDown;
}

bool MSupport::SetFsbWithWatchdog(double mhz, bool countDown) {
  if (!clockGen_) return false;
  if (!UseWatchdog2) {
    ArmClockWatchdog(countDown);
    os::Clock::Sleep(kWatchdogSettleMs);
  }
  if (trace_) *trace_ << "SetFsb " << machine::FormatNumber(mhz) << std::endl;
  return clockGen_->SetFsb(mhz);
}

bool MSupport::SetCpuClock(double mhz, const ClockStepObserver& onStep) {
  if (!clockGen_) return false;
  const double step = ClockStepMHz;
  double current = FsbMHz;
  // One step: programs `to`, reads the clock back; false when the chip refused or the clock
  // did not move towards the target.
  auto stepTo = [&](double to) {
    const double before = current;
    const bool accepted = SetFsbWithWatchdog(to, true);
    current = FsbMHz = clockGen_->GetFsb();
    if (onStep) onStep(to, current);
    if (Ui) Ui->ProcessPending();
    return accepted && (to > before ? current > before : current < before);
  };
  if (mhz - step > current) {
    while (mhz - step > current)
      if (!stepTo(current + step)) return false;
  } else if (mhz < current - step) {
    while (mhz < current - step)
      if (!stepTo(current - step)) return false;
  }
  const bool accepted = SetFsbWithWatchdog(mhz, true);
  current = FsbMHz = clockGen_->GetFsb();
  if (onStep) onStep(mhz, current);
  return accepted;
}

bool MSupport::ReadInWatch() const {
  return Config.ReadBool(machine::kOverclockSection, machine::kInWatchKey, false);
}

void MSupport::WriteInWatch(bool value) {
  Config.WriteBool(machine::kOverclockSection, machine::kInWatchKey, value);
}

double MSupport::ReadSafeFreq() const {
  return Config.ReadNumber(machine::kOverclockSection, machine::kSafeFreqKey).value_or(DefFsbMHz);
}

void MSupport::SaveSafeFreq() {
  const double current = clocks::RoundTo(FsbMHz, 0);
  const double def = clocks::RoundTo(DefFsbMHz, 0);
  Config.WriteString(machine::kOverclockSection, machine::kSafeFreqKey,
                     machine::FormatNumber(def <= current ? FsbMHz : DefFsbMHz));
}

std::string MSupport::ReadSetting(std::string_view section, std::string_view key) const {
  return Config.ReadString(section, key);
}

void MSupport::WriteSetting(std::string_view section, std::string_view key,
                            std::string_view value) {
  Config.WriteString(section, key, value);
}

void MSupport::RefreshClocks() {
  if (!clockGen_) return;
  FsbMHz = clockGen_->GetFsb();
  PcieMHz = clockGen_->GetPcieClock(FsbMHz);
  PciMHz = clockGen_->GetPciClock(FsbMHz);
  if (Mch) MemClockMHz = Mch->GetMemClock(FsbMHz);
}

}  // namespace platform
