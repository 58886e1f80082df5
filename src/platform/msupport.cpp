#include "platform/msupport.h"

#include <algorithm>
#include <cmath>

#include "machine/identity.h"
#include "os/clock.h"
#include "os/system.h"
#include "platform/detection.h"

namespace platform {
namespace {

// The pause after arming the watchdog before the clock moves.
constexpr double kWatchdogSettleMs = 100.0;

// The recovery after a run that ended during a change lands this far below the last safe clock.
constexpr double kRecoveryMarginMHz = 3.0;
// On nVidia host bridges the recovery climbs from the default in steps of this size, pausing
// between them.
constexpr int kNvidiaRampStepMHz = 5;
constexpr double kNvidiaRampPauseMs = 500.0;
constexpr uint16_t kNvidiaVendor = 0x10DE;
// Writes in a row that moved nothing before a stepped change gives up: enough to cross a PLL
// step several times coarser than the FSB step, few enough that a chip that stopped following
// its registers is noticed within seconds.
constexpr int kMaxStalledWrites = 6;
// A clock read back this close to a clock the program set is that clock (PLLs that make whole
// megahertz land within it).
constexpr double kReachedToleranceMHz = 1.0;
// A target is reached when the clock reads within this share of it (and at least
// kReachedToleranceMHz): a PLL whose pairs lie apart makes its nearest pair, a little off.
constexpr double kReachedShare = 0.01;
// Whole megahertz to tell one clock from another.
double WholeMHz(double mhz) {
  return clocks::RoundTo(mhz, 0);
}

// [Overclock] key of this program's own: the FSB it last programmed, so that the next start
// can tell a clock it set from the one the board came up with.
constexpr const char* kLastSetFsbKey = "LastSetFsb";
// A profile's voltage counts as reached within this many volts.
constexpr double kProfileVoltTolerance = 0.005;
// Steps in a row whose reading did not move end a profile's voltage loop: the regulator is at
// the end of its range (a step there writes nothing). More than one, because a measured rail
// reads in the monitor's steps, which may be coarser than the regulator's.
constexpr int kProfileStillSteps = 3;
// No regulator has more settings than this; a loop that reaches it has met a rail that does
// not follow its regulator.
constexpr int kProfileMaxSteps = 256;
// A profile's clock equal to the present one (as written from a reading) is left alone.
constexpr double kProfileSameClockMHz = 0.005;

}  // namespace

const char* DetectionStepText(DetectionStep step) {
  switch (step) {
    case DetectionStep::kIdentity:
      return "Reading the board's identity";
    case DetectionStep::kHardwareMonitor:
      return "Looking for the hardware monitor";
    case DetectionStep::kVoltages:
      return "Looking for the voltage regulators";
    case DetectionStep::kMemoryController:
      return "Looking for the memory controller";
    case DetectionStep::kSouthBridge:
      return "Looking for the SMBus controller";
    case DetectionStep::kClockGenerator:
      return "Looking for the clock generator";
    case DetectionStep::kDefaultClocks:
      return "Reading the default clocks";
    case DetectionStep::kClocks:
      return "Reading the clocks";
  }
  return "";
}

MSupport::MSupport(MSupportOptions options)
    : machine::MachineState(std::move(options.settingsPath)),
      onSetFsb_(std::move(options.onSetFsb)),
      onDetection_(std::move(options.onDetection)),
      deferStartupWrites_(options.deferStartupWrites) {
  Ui = options.ui;
  Prompts = options.prompts;

  // A sibling utility drives the same chips: refuse to run beside it.
  if (os::NamedLock::IsHeld(kSiblingLockName)) {
    state_ = StartState::kSiblingRunning;
    if (Prompts) Prompts->ShowMessage("", kSiblingMessage);
    return;
  }
  // Only a lock that another running copy holds is a second copy; a lock that cannot be taken
  // at all (a missing folder, a file of another user) is a fault to report.
  os::LockAttempt lock = os::NamedLock::Acquire(options.instanceLockPath.empty()
                                                    ? os::NamedLock::PathFor(kInstanceLockName)
                                                    : options.instanceLockPath);
  switch (lock.status) {
    case os::LockStatus::kAcquired:
      instanceLock_ = std::move(lock.lock);
      break;
    case os::LockStatus::kHeldByAnother:
      state_ = StartState::kSecondCopy;
      return;
    case os::LockStatus::kFailed:
      state_ = StartState::kGuardFailed;
      guardError_ = std::move(lock.error);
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
  hw_ = std::make_unique<hw::HardwareContext>(*driver_, options.hardware);

  MeasuredCpuMHz = 0;
  DefFsbMHz = DefMemClockMHz = DefPcieMHz = DefPciMHz = 0;
  ClockStepMHz = 5;
  TurboStep3MHz = 5;
  TurboStep6MHz = 8;
  TurboStep9MHz = 10;
  WideClockRange = false;
  CpuVoltState = MemVoltState = ChipVoltState = FsbVoltState = 0;
  UseWatchdog2 = false;

  RunDetection();
}

MSupport::~MSupport() {
  // The threads go first: they drive the clock generator.
  StopClockWatchdogs();
  // The voltage chips undo what their detection changed (a PCI bit, a lock), then go; the
  // voltages themselves stay as set.
  for (auto& v : volts_) {
    if (v) v->Release();
    v.reset();
  }
  meter_.reset();
  hwMonitor_.reset();
  clockGen_.reset();
  Mch = nullptr;
  mch_.reset();
  hw_.reset();
  driver_.reset();
}

void MSupport::Report(DetectionStep step) const {
  if (onDetection_) onDetection_(step);
}

void MSupport::RunDetection() {
  Report(DetectionStep::kIdentity);
  machine::ReadBiosId(*this, hw_->Io());
  machine::ApplyBoardRevision(*this, hw_->Io());
  machine::ReadCpuSocket(*this);

  Report(DetectionStep::kHardwareMonitor);
  hwMonitor_ = DetectFirst<monitor::ISAHwMonitorIo>(HwMonitorCandidates(), *this, *hw_,
                                                    monitor::CreateHwMonitor);
  if (hwMonitor_) {
    HwMonitorName = hwMonitor_->ChipName();
    HwMonitorDesc = hwMonitor_->Description();
    meter_ = std::make_unique<MonitorMeter>(*hwMonitor_);
  }

  Report(DetectionStep::kMemoryController);
  mch_ = DetectFirst<clocks::PciMchIo>(MemoryControllerCandidates(), *this, *hw_,
                                       clocks::CreateMemoryController);
  Mch = mch_.get();
  if (Mch) MchName = Mch->Name();

  Report(DetectionStep::kSouthBridge);
  const hw::SouthBridgeInfo& sb = hw_->DetectSmbus();
  SouthBridgeName = sb.row ? sb.row->name : "";
  SouthBridgeVendor = sb.row ? sb.row->vendorName : "";

  Report(DetectionStep::kVoltages);
  DetectVoltages();

  DetectClocks();
  Report(DetectionStep::kClocks);
  RefreshClocks();
}

void MSupport::DetectVoltages() {
  const volt::Env env{*this, *hw_, meter_.get()};
  auto create = [&env](std::string_view name, machine::MachineState&, hw::HardwareContext&) {
    std::unique_ptr<volt::VoltageControl> v = volt::CreateI2cVoltage(name, env);
    return v ? std::move(v) : volt::CreateSuperIoVoltage(name, env);
  };
  for (const volt::Role role : volt::kRoles) {
    auto& slot = volts_[static_cast<size_t>(role)];
    slot = DetectFirst<volt::VoltageControl>(VoltageCandidates(role), *this, *hw_, create);
    if (!slot) continue;
    std::string* names[][2] = {{&CpuVoltChipName, &CpuVoltChipDesc},
                               {&MemVoltChipName, &MemVoltChipDesc},
                               {&ChipVoltChipName, &ChipVoltChipDesc},
                               {&FsbVoltChipName, &FsbVoltChipDesc}};
    *names[static_cast<size_t>(role)][0] = slot->ChipName();
    *names[static_cast<size_t>(role)][1] = slot->Description();
    const std::lock_guard lock(readingsMutex_);
    RoleVoltage& r = voltages_[static_cast<size_t>(role)];
    r.present = true;
    r.className = slot->ClassName();
    r.chipName = slot->ChipName();
    r.description = slot->Description();
  }
  // Nothing has changed the rails since they last settled. A role that cannot be read shows
  // no voltage.
  (void)ReadVoltages(volt::Settle::kSettled);
}

VoltageReadings MSupport::Voltages() const {
  const std::lock_guard lock(readingsMutex_);
  return voltages_;
}

void MSupport::StoreVoltage(volt::Role role, const volt::Reading& reading) {
  const std::lock_guard lock(readingsMutex_);
  RoleVoltage& r = voltages_[static_cast<size_t>(role)];
  r.volts = reading.volts;
  r.atDefault = reading.atDefault;
  r.read = true;
  const auto volts = static_cast<float>(reading.volts.value_or(0.0));
  const uint8_t state = reading.atDefault ? 1 : 0;
  switch (role) {
    case volt::Role::kCpu:
      CpuVoltage = volts;
      CpuVoltState = state;
      break;
    case volt::Role::kMemory:
      MemVoltage = volts;
      MemVoltState = state;
      break;
    case volt::Role::kChip:
      ChipVoltage = volts;
      ChipVoltState = state;
      break;
    case volt::Role::kFsb:
      FsbVoltage = volts;
      FsbVoltState = state;
      break;
  }
}

hw::Status MSupport::ReadVoltage(volt::Role role, volt::Settle settle) {
  volt::VoltageControl* v = Voltage(role);
  if (!v) return {};
  const std::lock_guard serial(voltageMutex_);
  const hw::Result<volt::Reading> reading = v->ReadVoltage(settle);
  if (!reading) return reading.error();
  StoreVoltage(role, *reading);
  return {};
}

hw::Status MSupport::StepVoltage(volt::Role role, VoltageStep step) {
  volt::VoltageControl* v = Voltage(role);
  if (!v) return {};
  const std::lock_guard serial(voltageMutex_);
  const hw::Status stepped = step == VoltageStep::kUp ? v->StepUp() : v->StepDown();
  // Read back also after a failed step: part of it may have reached the chip.
  const hw::Result<volt::Reading> reading = v->ReadVoltage(volt::Settle::kWait);
  if (reading) StoreVoltage(role, *reading);
  if (!stepped) return stepped;
  return reading ? hw::Status{} : hw::Status{reading.error()};
}

hw::Status MSupport::ResetVoltages() {
  hw::Status first;
  for (const volt::Role role : volt::kRoles) {
    volt::VoltageControl* v = Voltage(role);
    if (!v) continue;
    const std::lock_guard serial(voltageMutex_);
    first = hw::FirstFailure(first, v->RestoreDefault());
  }
  return first;
}

hw::Status MSupport::ReadVoltages(volt::Settle settle) {
  hw::Status first;
  for (const volt::Role role : volt::kRoles)
    first = hw::FirstFailure(first, ReadVoltage(role, settle));
  return first;
}

machine::ProfileValues MSupport::CurrentProfile() const {
  machine::ProfileValues p;
  const ClockReadings c = Clocks();
  p.cpuClock = c.FsbMHz;
  p.memoryClock = c.MemClockMHz;
  const VoltageReadings v = Voltages();
  const auto volts = [&](volt::Role role) {
    return v[static_cast<size_t>(role)].volts.value_or(0.0);
  };
  p.cpuVoltage = volts(volt::Role::kCpu);
  p.memoryVoltage = volts(volt::Role::kMemory);
  if (Voltage(volt::Role::kChip)) p.chipVoltage = volts(volt::Role::kChip);
  if (Voltage(volt::Role::kFsb)) p.fsbVoltage = volts(volt::Role::kFsb);
  return p;
}

bool MSupport::StepRoleToward(volt::Role role, double target, const ProfileHooks& hooks,
                              ProfileApplied& result) {
  const std::string name = std::string(volt::RoleTitle(role)) + " voltage";
  if (!Voltage(role)) {
    result.notes.push_back("the " + name + " was left as it is: the board has no regulator for it");
    return true;
  }
  const auto now = [&] { return Voltages()[static_cast<size_t>(role)].volts; };
  if (!now()) {
    result.notes.push_back("the " + name + " was left as it is: the board cannot measure it");
    return true;
  }
  // Raise while below the target, then lower while above it.
  for (const VoltageStep step : {VoltageStep::kUp, VoltageStep::kDown}) {
    const auto away = [&](double v) {
      return step == VoltageStep::kUp ? v + kProfileVoltTolerance < target
                                      : v - kProfileVoltTolerance > target;
    };
    int still = 0;
    for (int n = 0; away(*now()); ++n) {
      if (hooks.clock.cancelled && hooks.clock.cancelled()) {
        result.cancelled = true;
        return false;
      }
      if (n == kProfileMaxSteps || still == kProfileStillSteps) {
        result.notes.push_back("the " + name + " stopped at " + machine::FormatNumber(*now()) +
                               " V: its regulator goes no " +
                               (step == VoltageStep::kUp ? "higher" : "lower"));
        break;
      }
      const double before = *now();
      if (const hw::Status s = StepVoltage(role, step); !s) {
        result.error = "the " + name + " could not be stepped (" + hw::ErrorText(s.error()) + ")";
        return false;
      }
      const std::optional<double> after = now();
      if (hooks.onVoltageStep) hooks.onVoltageStep(role, after);
      if (!after) {
        result.error = "the " + name + " could not be read after a step";
        return false;
      }
      still = *after == before ? still + 1 : 0;
    }
  }
  return true;
}

ProfileApplied MSupport::ApplyProfile(const machine::ProfileValues& values,
                                      const ProfileHooks& hooks) {
  ProfileApplied result;
  const std::pair<volt::Role, const std::optional<double>*> targets[] = {
      {volt::Role::kCpu, &values.cpuVoltage},
      {volt::Role::kMemory, &values.memoryVoltage},
      {volt::Role::kChip, &values.chipVoltage},
      {volt::Role::kFsb, &values.fsbVoltage}};
  for (const auto& [role, target] : targets) {
    if (*target && !StepRoleToward(role, **target, hooks, result)) return result;
  }
  if (!values.cpuClock) return result;
  if (!clockGen_) {
    result.notes.push_back("the clock was left as it is: no clock generator was detected");
    return result;
  }
  if (std::fabs(*values.cpuClock - Clocks().FsbMHz) <= kProfileSameClockMHz) return result;
  if (hooks.clock.cancelled && hooks.clock.cancelled()) {
    result.cancelled = true;
    return result;
  }
  result.clockChanged = true;
  result.change = SetCpuClock(*values.cpuClock, hooks.clock);
  return result;
}

void MSupport::DetectClocks() {
  Report(DetectionStep::kClockGenerator);
  clockGen_ = DetectFirst<clocks::I2cClockGenIo>(ClockGeneratorCandidates(), *this, *hw_,
                                                 clocks::CreateClockGenerator);
  if (!clockGen_) return;
  UseWatchdog2 = BoardBool("WDFunction2");
  ClockGenName = clockGen_->Name();
  WatchdogTicks = clockGen_->WatchdogTicks();
  WatchdogTickMs = clockGen_->WatchdogTickMs();

  Report(DetectionStep::kDefaultClocks);
  DefFsbMHz = DefaultFsb();
  if (Mch) DefMemClockMHz = Mch->GetMemClock(DefFsbMHz).value_or(0.0);
  DefPcieMHz = clockGen_->GetPcieClock(DefFsbMHz).value_or(0.0);
  DefPciMHz = clockGen_->GetPciClock(DefFsbMHz).value_or(0.0);

  const machine::HardwareCheck check = machine::CheckHardware(*this, hw_->Cpu());
  for (const machine::SettingWrite& w : check.writes)
    StartupWrite(w.section, w.key, w.value);
  // Another board or processor: what was safe before proves nothing now.
  if (check.changed) {
    StartupWrite(machine::kOverclockSection, machine::kSafeFreqKey, "");
    StartupWrite(machine::kOverclockSection, machine::kHwDefCpuClkKey,
                 machine::FormatNumber(DefFsbMHz));
    StartupWrite(machine::kOverclockSection, machine::kInWatchKey, "0");
  }
  const std::lock_guard lock(readingsMutex_);
  clocks_.FsbMHz = clockGen_->GetFsb().value_or(0.0);
}

double MSupport::DefaultFsb() {
  const double fromChip = clockGen_->GetDefaultFsb().value_or(0.0);
  if (!clockGen_->DefaultFollowsFsb()) return fromChip;
  // The chip names its default by the clock it runs now. While that clock is one this program
  // set, the chip's answer describes our clock, not the board: the default recorded when the
  // board was last seen at its own clock stands.
  const auto lastSet = Config.ReadNumber(machine::kOverclockSection, kLastSetFsbKey);
  const auto recorded = Config.ReadNumber(machine::kOverclockSection, machine::kHwDefCpuClkKey);
  const hw::Result<double> now = clockGen_->GetFsb();
  if (lastSet && recorded && *recorded > 0 && now &&
      std::fabs(*now - *lastSet) <= kReachedToleranceMHz)
    return *recorded;
  // The board runs a clock of its own (a reset or a power cycle since): what it shows is its
  // default, and the clock we set is history.
  if (lastSet) StartupWrite(machine::kOverclockSection, kLastSetFsbKey, "");
  return fromChip;
}

ClockReadings MSupport::Clocks() const {
  const std::lock_guard lock(readingsMutex_);
  return clocks_;
}

bool MSupport::ArmClockWatchdog(bool countDown) {
  const std::lock_guard lock(watchdogMutex_);
  if (watchdogThread_) {
    switch (watchdogThread_->Kick(countDown)) {
      case ClockWatchdogThread::KickOutcome::kRestarted:
        return true;
      case ClockWatchdogThread::KickOutcome::kChipFailed:
        watchdogThread_->EndWrite();  // no write follows
        return false;
      case ClockWatchdogThread::KickOutcome::kEnded:
        break;
    }
  }
  // The thread that ended (or is ending) goes; a new one arms the chip afresh.
  watchdogThread_.reset();
  watchdogThread_ = std::make_unique<ClockWatchdogThread>(
      *clockGen_, [this](bool on) { return WriteInWatch(on); }, WatchdogTicks, WatchdogTickMs,
      countDown);
  watchdogThread_->Resume();
  if (!watchdogThread_->WaitArmed()) {
    watchdogThread_->StopNow();
    return false;
  }
  return true;
}

hw::Status MSupport::SetFsbWithWatchdog(double mhz, bool countDown) {
  if (!clockGen_) return hw::Error::kNotSupported;
  armFailed_.store(false);
  if (!UseWatchdog2) {
    if (!ArmClockWatchdog(countDown)) {
      armFailed_.store(true);
      return hw::Error::kRefused;
    }
    os::Clock::Sleep(kWatchdogSettleMs);
  } else if (!StartHeartbeat()) {
    armFailed_.store(true);
    return hw::Error::kRefused;
  }
  lastGuardedWriteMs_.store(os::Clock::NowMs());
  if (onSetFsb_) onSetFsb_(mhz);
  const hw::Status written = clockGen_->SetFsb(mhz);
  // The quiet periods count from the write, which the guard has held out for.
  const std::lock_guard lock(watchdogMutex_);
  if (watchdogThread_) watchdogThread_->EndWrite();
  return written;
}

bool MSupport::StartHeartbeat() {
  if (!clockGen_ || !UseWatchdog2) return true;
  const std::lock_guard lock(watchdogMutex_);
  if (watchdogThread2_) return true;
  watchdogThread2_ = os::CreateThread<ClockWatchdogThread2>(
      false, *clockGen_, [this](bool on) { return WriteInWatch(on); }, WatchdogTicks,
      WatchdogTickMs);
  if (watchdogThread2_->WaitArmed()) return true;
  watchdogThread2_.reset();
  return false;
}

bool MSupport::ClockGuarded() const {
  const std::lock_guard lock(watchdogMutex_);
  return (watchdogThread_ && watchdogThread_->Running()) || watchdogThread2_ != nullptr;
}

double MSupport::QuietPeriodLeftMs() const {
  const std::lock_guard lock(watchdogMutex_);
  if (watchdogThread_ && watchdogThread_->Running()) return watchdogThread_->QuietLeftMs();
  if (watchdogThread2_) {
    // The heartbeat never ends by itself: a change is over once a whole period has passed
    // after its last write.
    const double since = os::Clock::NowMs() - lastGuardedWriteMs_.load();
    return std::max(0.0, watchdogThread2_->PeriodMs() - since);
  }
  return 0.0;
}

bool MSupport::WaitForQuietPeriods(const std::function<void(double)>& onWait,
                                   const std::function<bool()>& cancelled) {
  const double tickMs = std::max(1, WatchdogTickMs);
  for (;;) {
    const double left = QuietPeriodLeftMs();
    if (left <= 0.0) {
      // A count that reached 0 ends its thread within a few bus transactions.
      const std::lock_guard lock(watchdogMutex_);
      if (!watchdogThread_ || !watchdogThread_->Running()) return true;
    }
    if (cancelled && cancelled()) return false;
    if (onWait) onWait(left);
    os::Clock::Sleep(std::min(tickMs, 100.0));
  }
}

void MSupport::EndClockWatch() {
  std::unique_ptr<ClockWatchdogThread> change;
  {
    const std::lock_guard lock(watchdogMutex_);
    change = std::move(watchdogThread_);
  }
  if (change) change->StopNow();
}

void MSupport::StopClockWatchdogs() {
  std::unique_ptr<ClockWatchdogThread> change;
  std::unique_ptr<ClockWatchdogThread2> heartbeat;
  {
    const std::lock_guard lock(watchdogMutex_);
    change = std::move(watchdogThread_);
    heartbeat = std::move(watchdogThread2_);
  }
  if (change) change->StopNow();
  if (heartbeat) heartbeat->StopNow();
}

void MSupport::EndRestoreGuard() {
  if (!ClockGuarded()) WriteInWatch(false);
}

MSupport::Restoration MSupport::RecoverFromHang(const StepHooks& hooks) {
  Restoration r;
  if (!clockGen_ || !ReadInWatch()) return r;
  const hw::Result<double> now = ReadFsb();
  const double current = now.value_or(0.0);
  const double safe = ReadSafeFreq();
  r.safeFreq = safe;
  r.reached = current;
  r.kind = Restoration::Kind::kRecoveryNotNeeded;
  // Never below the board's own clock.
  const double target = std::max(safe - kRecoveryMarginMHz, DefFsbMHz);
  auto fail = [&](const hw::Status& s) {
    r.kind = Restoration::Kind::kFailed;
    r.change.outcome = armFailed_.load()                  ? ClockChange::Outcome::kUnguarded
                       : s.error() == hw::Error::kRefused ? ClockChange::Outcome::kRefused
                                                          : ClockChange::Outcome::kHardwareError;
    r.change.error = s.error();
  };
  if (now && current > target + kReachedToleranceMHz) {
    // The board was not reset: it still runs the clock of the change that never ended, which
    // nothing proved safe. It comes down in the usual steps.
    r.change = SetCpuClock(target, hooks);
    r.reached = r.change.reached;
    r.kind = r.change.Reached() ? Restoration::Kind::kRecovered : Restoration::Kind::kFailed;
  } else if (now && target > DefFsbMHz && target > current) {
    // After a reset the board runs its power-on clock: up to the target.
    const std::lock_guard serial(changeMutex_);
    if (hw_->Io().ReadPciWord(hw::kHostBridge, hw::kPciVendorId).value_or(0) == kNvidiaVendor) {
      // The chipset's PLL is brought up from the default in small steps, and each step is
      // recorded as safe before the next is tried.
      const int top = static_cast<int>(std::trunc(safe));
      int offset = 0;
      do {
        if (hooks.cancelled && hooks.cancelled()) break;
        SaveSafeFreq();
        const double to = DefFsbMHz + offset;
        const hw::Status s = SetFsbWithWatchdog(to, true);
        os::Clock::Sleep(kNvidiaRampPauseMs);
        const hw::Result<double> read = ReadFsb();
        if (hooks.onStep) hooks.onStep(to, read.value_or(0.0));
        if (!s || !read) {
          fail(s ? hw::Status{read.error()} : s);
          break;
        }
        offset += kNvidiaRampStepMHz;
      } while (top - kNvidiaRampStepMHz >= DefFsbMHz + offset);
    } else {
      const hw::Status s = SetFsbWithWatchdog(target, true);
      const hw::Result<double> read = ReadFsb();
      if (hooks.onStep) hooks.onStep(target, read.value_or(0.0));
      if (!s || !read) fail(s ? hw::Status{read.error()} : s);
    }
    r.reached = Clocks().FsbMHz;
    if (r.kind != Restoration::Kind::kFailed) r.kind = Restoration::Kind::kRecovered;
    ChangeEnded(r.reached);
  }
  if (r.kind != Restoration::Kind::kFailed) SaveSafeFreq();
  // A run that died during a change (rather than with the machine) may have left the chip's
  // watchdog counting; unless a change of this run guards the chip now, it is stopped before
  // the record goes, so that the board is not reset for a change that is over.
  // A chip that could not be stopped may still reset the board: the record stays.
  if (!ClockGuarded() && clockGen_->EnableWatchdog(false)) WriteInWatch(false);
  return r;
}

MSupport::Restoration MSupport::RestoreClock(const StepHooks& hooks) {
  if (!clockGen_) return {};
  if (ReadInWatch()) return RecoverFromHang(hooks);
  Restoration r;
  if (!WriteInWatch(true)) {
    r.kind = Restoration::Kind::kFailed;
    r.change.outcome = ClockChange::Outcome::kUnguarded;
    return r;
  }
  const double current = ReadFsb().value_or(0.0);
  const double safe = ReadSafeFreq();
  r.safeFreq = safe;
  r.reached = current;
  if (safe > current) {
    r.change = SetCpuClock(safe, hooks);
    r.reached = r.change.reached;
    r.kind = r.change.Reached() ? Restoration::Kind::kReapplied : Restoration::Kind::kFailed;
  }
  EndRestoreGuard();
  return r;
}

hw::Result<double> MSupport::ReadFsb() {
  const hw::Result<double> fsb = clockGen_->GetFsb();
  const std::lock_guard lock(readingsMutex_);
  clocks_.FsbMHz = fsb.value_or(0.0);
  return fsb;
}

ClockChange MSupport::SetCpuClock(double mhz, const StepHooks& hooks) {
  ClockChange change;
  if (!clockGen_) return change;
  if (!std::isfinite(mhz) || !(mhz > 0.0)) {
    change.outcome = ClockChange::Outcome::kRefused;
    change.error = hw::Error::kRefused;
    return change;
  }
  const std::lock_guard serial(changeMutex_);
  const hw::Result<double> start = ReadFsb();
  if (!start) {
    change.outcome = ClockChange::Outcome::kHardwareError;
    change.error = start.error();
    return change;
  }
  const double step = std::max(1, ClockStepMHz);
  double last = *start;
  int stalled = 0;
  // One write: programs `to`, reads the clock back. False ends the change with `change` filled
  // in.
  auto stepTo = [&](double to) {
    if (hooks.cancelled && hooks.cancelled()) {
      change.outcome = ClockChange::Outcome::kCancelled;
      return false;
    }
    const hw::Status written = SetFsbWithWatchdog(to, true);
    if (!written && armFailed_.load()) {
      change.outcome = ClockChange::Outcome::kUnguarded;
      change.error = written.error();
      return false;
    }
    const hw::Result<double> now = ReadFsb();
    if (hooks.onStep) hooks.onStep(to, now.value_or(0.0));
    if (!written || !now) {
      const hw::Error e = written ? now.error() : written.error();
      change.outcome = e == hw::Error::kRefused ? ClockChange::Outcome::kRefused
                                                : ClockChange::Outcome::kHardwareError;
      change.error = e;
      return false;
    }
    stalled = WholeMHz(*now) == WholeMHz(last) ? stalled + 1 : 0;
    last = *now;
    if (stalled >= kMaxStalledWrites) {
      change.outcome = ClockChange::Outcome::kStalled;
      return false;
    }
    return true;
  };
  // The steps are planned from the clock at the start, so that a reading that lags its PLL
  // does not hold the change back.
  const double direction = mhz > *start ? 1.0 : -1.0;
  bool ok = true;
  for (double target = *start + direction * step; ok && direction * (mhz - target) > 0.0;
       target += direction * step)
    ok = stepTo(target);
  if (ok) ok = stepTo(mhz);
  change.reached = last;
  // A chipset that arms its watchdog for the write leaves it to the watchdog thread, which
  // stops it once the quiet periods after the change have passed.
  if (ok) {
    change.outcome = std::fabs(last - mhz) <= std::max(kReachedToleranceMHz, kReachedShare * mhz)
                         ? ClockChange::Outcome::kReached
                         : ClockChange::Outcome::kStalled;
  }
  ChangeEnded(last);
  return change;
}

void MSupport::ChangeEnded(double reached) {
  if (reached > 0.0)
    Write(machine::kOverclockSection, kLastSetFsbKey, machine::FormatNumber(reached));
}

bool MSupport::ReadInWatch() const {
  return Config.ReadBool(machine::kOverclockSection, machine::kInWatchKey, false);
}

bool MSupport::WriteInWatch(bool value) {
  return Write(machine::kOverclockSection, machine::kInWatchKey, value ? "1" : "0");
}

double MSupport::ReadSafeFreq() const {
  return Config.ReadNumber(machine::kOverclockSection, machine::kSafeFreqKey).value_or(DefFsbMHz);
}

bool MSupport::SaveSafeFreq() {
  const double fsb = Clocks().FsbMHz;
  const double current = clocks::RoundTo(fsb, 0);
  const double def = clocks::RoundTo(DefFsbMHz, 0);
  return Write(machine::kOverclockSection, machine::kSafeFreqKey,
               machine::FormatNumber(def <= current ? fsb : DefFsbMHz));
}

std::string MSupport::ReadSetting(std::string_view section, std::string_view key) const {
  return Config.ReadString(section, key);
}

bool MSupport::WriteSetting(std::string_view section, std::string_view key,
                            std::string_view value) {
  return Write(section, key, value);
}

bool MSupport::Write(std::string_view section, std::string_view key, std::string_view value) {
  const machine::Settings::WriteResult result = Config.WriteString(section, key, value);
  if (result) return true;
  const std::lock_guard lock(errorMutex_);
  if (!settingsWriteError_) settingsWriteError_ = result.error;
  return false;
}

void MSupport::StartupWrite(std::string_view section, std::string_view key,
                            std::string_view value) {
  if (deferStartupWrites_)
    pendingWrites_.push_back({std::string(section), std::string(key), std::string(value)});
  else
    Write(section, key, value);
}

bool MSupport::CommitStartupWrites() {
  bool ok = true;
  for (const machine::SettingWrite& w : pendingWrites_)
    ok = Write(w.section, w.key, w.value) && ok;
  pendingWrites_.clear();
  deferStartupWrites_ = false;
  return ok;
}

std::optional<std::string> MSupport::SettingsWriteError() const {
  const std::lock_guard lock(errorMutex_);
  return settingsWriteError_;
}

void MSupport::RefreshClocks() {
  if (!clockGen_) return;
  const std::lock_guard serial(changeMutex_);
  ClockReadings r;
  const hw::Result<double> fsb = clockGen_->GetFsb();
  if (fsb) {
    r.FsbMHz = *fsb;
    r.PcieMHz = clockGen_->GetPcieClock(*fsb).value_or(0.0);
    r.PciMHz = clockGen_->GetPciClock(*fsb).value_or(0.0);
    if (Mch) r.MemClockMHz = Mch->GetMemClock(*fsb).value_or(0.0);
  }
  const std::lock_guard lock(readingsMutex_);
  clocks_ = r;
}

}  // namespace platform
