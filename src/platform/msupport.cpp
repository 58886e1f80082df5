#include "platform/msupport.h"

#include <algorithm>
#include <cmath>

#include "machine/identity.h"
#include "os/clock.h"
#include "os/system.h"
#include "platform/detection.h"

namespace platform {
namespace {

// A clock read back this close to the one recorded as last set is that clock (PLLs that make
// whole megahertz land within it).
constexpr double kSameClockMHz = 1.0;
// The host bridge's vendor that makes the chipset's own PLL the clock generator.
constexpr uint16_t kNvidiaVendor = 0x10DE;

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

}  // namespace

// The clock guard's records live in the settings file's [Overclock] section; a write that
// failed is remembered like every other.
class MSupport::Records final : public ClockRecords {
 public:
  explicit Records(MSupport& m) : m_(m) {}
  bool InWatch() const override {
    return m_.Config.ReadBool(machine::kOverclockSection, machine::kInWatchKey, false);
  }
  bool SetInWatch(bool on) override {
    return m_.Write(machine::kOverclockSection, machine::kInWatchKey, on ? "1" : "0");
  }
  std::optional<double> SafeFreq() const override {
    return m_.Config.ReadNumber(machine::kOverclockSection, machine::kSafeFreqKey);
  }
  bool SetSafeFreq(double mhz) override {
    return m_.Write(machine::kOverclockSection, machine::kSafeFreqKey, machine::FormatNumber(mhz));
  }
  bool SetLastSet(double mhz) override {
    return m_.Write(machine::kOverclockSection, kLastSetFsbKey, machine::FormatNumber(mhz));
  }

 private:
  MSupport& m_;
};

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
  UseWatchdog2 = false;

  RunDetection();
}

MSupport::~MSupport() {
  // The guard's threads go first: they drive the clock generator.
  guard_.reset();
  records_.reset();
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
  if (!guard_) {
    result.notes.push_back("the clock was left as it is: no clock generator was detected");
    return result;
  }
  if (std::fabs(*values.cpuClock - Clocks().FsbMHz) <= kProfileSameClockMHz) return result;
  if (hooks.clock.cancelled && hooks.clock.cancelled()) {
    result.cancelled = true;
    return result;
  }
  result.clockChanged = true;
  result.change = guard_->Change(*values.cpuClock, hooks.clock);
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

  ClockGuardOptions g;
  g.defaultFsb = DefFsbMHz;
  g.range = ClockRange();
  g.stepMHz = ClockStepMHz;
  g.watchdogTicks = WatchdogTicks;
  g.watchdogTickMs = WatchdogTickMs;
  g.heartbeat = UseWatchdog2;
  g.rampFromDefault =
      hw_->Io().ReadPciWord(hw::kHostBridge, hw::kPciVendorId).value_or(0) == kNvidiaVendor;
  g.onWrite = onSetFsb_;
  g.onReading = [this](double mhz) {
    const std::lock_guard lock(readingsMutex_);
    clocks_.FsbMHz = mhz;
  };
  records_ = std::make_unique<Records>(*this);
  guard_ = std::make_unique<ClockGuard>(*clockGen_, *records_, std::move(g));
  (void)guard_->ReadFsb();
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
      std::fabs(*now - *lastSet) <= kSameClockMHz)
    return *recorded;
  // The board runs a clock of its own (a reset or a power cycle since): what it shows is its
  // default, and the clock we set is history.
  if (lastSet) StartupWrite(machine::kOverclockSection, kLastSetFsbKey, "");
  return fromChip;
}

FsbRange MSupport::ClockRange() const {
  return {DefFsbMHz, WideClockRange ? kWideRangeTopMHz : DefFsbMHz + kNarrowRangeSpanMHz};
}

ClockReadings MSupport::Clocks() const {
  const std::lock_guard lock(readingsMutex_);
  return clocks_;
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
  if (!guard_) return;
  ClockReadings r;
  guard_->WhileNoChange([&] {
    const hw::Result<double> fsb = guard_->ReadFsb();
    if (!fsb) return;
    r.FsbMHz = *fsb;
    r.PcieMHz = clockGen_->GetPcieClock(*fsb).value_or(0.0);
    r.PciMHz = clockGen_->GetPciClock(*fsb).value_or(0.0);
    if (Mch) r.MemClockMHz = Mch->GetMemClock(*fsb).value_or(0.0);
  });
  const std::lock_guard lock(readingsMutex_);
  clocks_ = r;
}

}  // namespace platform
