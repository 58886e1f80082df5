/*
 * Opens a session on either this machine or a simulated board and turns each operation on it into
 * a result with a message a user can read. Open fills platform::MSupport options, chooses a driver
 * opener (the Linux driver over a hardware root, or a SimDriver over a board's state file) and
 * maps MSupport's start state to an outcome. Each changing operation checks its target, then calls
 * Begin to commit the startup writes MSupport held back, acts on the machine, refreshes clocks and
 * calls Publish. Publish replaces a shared Snapshot under snapshotMutex_, and the CPU-speed thread
 * patches only the measured speed into it. Verification and auto-overclocking run on a thread that
 * RunToEnd polls, pumping the UI and passing on a cancel or a machine reset.
 */
#include "app/session.h"

#include <cmath>
#include <cstdio>
#include <span>
#include <string_view>

#include "driver/linux_driver.h"
#include "machine/profile.h"
#include "machine/settings.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/graphics.h"
#include "os/named_lock.h"
#include "os/process.h"
#include "sim/catalog.h"
#include "sim/sim_driver.h"

namespace app {
namespace {

// The CPU-clock slider's top: 999 MHz on boards with the wide range, else 200 MHz above the
// default clock.

// Memory modules' SPD EEPROMs: a write there can leave a module unusable.
constexpr uint8_t kEepromFirst = 0x50, kEepromLast = 0x57;

// Formats the value with machine::FormatNumber and adds the unit, with no rounding; ClockMHz is
// the form used for clocks read from the hardware.
std::string MHz(double v) {
  return machine::FormatNumber(v) + " MHz";
}
// A clock read from the hardware, to the hundredth as the front ends show clocks.
OperationResult VoltageFailure(const std::string& what, hw::Error error) {
  // A failed OperationResult whose message is the given prefix, ": " and the text of the hardware
  // error; the change field stays default-constructed.
  return {false, what + ": " + hw::ErrorText(error), {}};
}

// Colour depth the stress programs need at least, bits per pixel.
constexpr int kLeastColourDepthBits = 16;
// How often (scaled ms) a front end waiting for a verification looks at its cancel request.
constexpr double kProcedurePollMs = 20.0;

// Carries only the step and cancel callbacks of a Progress into the hooks the clock guard takes;
// LoadProfile passes the voltage-step callback separately.
platform::StepHooks HooksOf(const Progress& progress) {
  platform::StepHooks hooks;
  hooks.onStep = progress.onStep;
  hooks.cancelled = progress.cancelled;
  return hooks;
}

// How far below the nominal default clock a PLL's reading of it may lie.
constexpr double kDefaultReadingSlackMHz = 0.5;

// Passes 2 to clocks::RoundTo before formatting, so a reading such as 333.3333 is shown to two
// decimal places with its unit.
std::string ClockMHz(double v) {
  return MHz(clocks::RoundTo(v, 2));
}

// Names the kernel driver and, when the binding has one, its module; an empty module is the
// built-in case that CheckSmbusWrite tells apart.
std::string KernelDriverText(const hw::KernelDriverBinding& k) {
  std::string s = "the kernel's " + k.driver + " driver";
  if (!k.module.empty()) s += " (module " + k.module + ")";
  return s;
}

// The PCI function in sysfs form with the domain fixed at 0000; bus 0, device 0x1f, function 3
// gives "0000:00:1f.3".
std::string FunctionName(const hw::PciAddress& at) {
  char s[32];
  std::snprintf(s, sizeof s, "0000:%02x:%02x.%x", at.bus, at.device, at.function);
  return s;
}

}  // namespace

// The board the options name, or the reference board when they name none.
const sim::BoardDef& SimulatedBoard(const SessionOptions& options) {
  return options.backend.board ? *options.backend.board : sim::ReferenceBoard();
}

// On hardware, the named lock's own path; on a simulated board, a file beside the board's state
// file: for a state file "/home/u/b.state" the lock is "/home/u/" plus the lock name plus ".lock",
// and for a state path with no slash it is relative to the working directory.
std::string InstanceLockPath(const SessionOptions& options) {
  if (options.backend.kind == Backend::Kind::kHardware)
    return os::NamedLock::PathFor(platform::kInstanceLockName);
  const std::string state = sim::StateFileFor(options.settingsPath);
  const auto slash = state.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : state.substr(0, slash + 1);
  return folder + platform::kInstanceLockName + ".lock";
}

// Builds MSupport once and returns null with an outcome and message for every start state but
// kRunning. The shared hung and reset flags outlive Open: the lambdas stored in MSupport hold
// copies, hung is read back to tell a hung board from missing hardware, and reset goes on to the
// session as machineReset_.
std::unique_ptr<Session> Session::Open(SessionOptions options, OpenOutcome& outcome,
                                       std::string& message) {
  platform::MSupportOptions m;
  // Set only by the simulated opener when it refuses a board that is still hung.
  const auto hung = std::make_shared<bool>(false);
  // Stored by the simulated hang-end callback when a hang ended in a reset; atomic because it is
  // stored by that callback and read later by the session.
  const auto reset = std::make_shared<std::atomic<bool>>(false);
  // With no stress-program folder given, the executable's own folder is searched.
  if (options.stressProgramDirs.empty())
    options.stressProgramDirs.push_back(os::ExecutableDirectory());
  m.settingsPath = options.settingsPath;
  m.instanceLockPath = InstanceLockPath(options);
  m.hardware.forceSmbusWrites = options.forceSmbusWrites;
  m.prompts = options.prompts;
  m.onSetFsb = options.onSetFsb;
  // Startup writes are held until Begin commits them; every operation below that changes the
  // machine calls Begin first and stops when it fails.
  m.deferStartupWrites = true;
  // Each detection step is passed to the front end as text, only when it asked for progress.
  if (options.onProgress) {
    m.onDetection = [progress = options.onProgress](platform::DetectionStep step) {
      progress(platform::DetectionStepText(step));
    };
  }
  // The paths are copied into the opener, so it does not depend on options after they are moved
  // into the session.
  if (options.backend.kind == Backend::Kind::kHardware) {
    const hw::LinuxPaths paths{options.backend.hardwareRoot};
    m.openDriver = [paths](std::string& error) -> std::unique_ptr<hw::PortIoDriver> {
      return hw::LinuxDriver::Open(paths, error);
    };
  } else {
    const sim::BoardDef* board = &SimulatedBoard(options);
    const std::string statePath = sim::StateFileFor(options.settingsPath);
    // Forwards every hang end to the front end's callback, when set, after setting the reset flag
    // for one that reset the board.
    auto onHangEnd = [reset, tell = options.onSimulatedHangEnd](const sim::HangEnd& end) {
      if (end.reset) reset->store(true);
      if (tell) tell(end);
    };
    // Opens a fresh SimDriver on the board and its state file each time MSupport asks for a
    // driver; a board recorded as hung whose hang does not end here yields no driver and an error
    // naming the clock it hung at.
    m.openDriver = [board, statePath, hung,
                    onHangEnd](std::string& error) -> std::unique_ptr<hw::PortIoDriver> {
      auto driver = std::make_unique<sim::SimDriver>(*board, statePath);
      const std::optional<double> at = driver->GetBoard().HungAtMHz();
      if (at && !driver->AwaitHangEnd()) {
        *hung = true;
        error = "the simulated board " + board->name + " hung at " + ClockMHz(*at) +
                " with no watchdog armed; it stays hung until 'velotune-cli sim reset' (its "
                "power switch)";
        return nullptr;
      }
      // Only a driver that is returned is made unstable, so a hang-end callback exists only on a
      // running simulated board.
      driver->MakeUnstable(onHangEnd);
      return driver;
    };
  }
  auto machine = std::make_unique<platform::MSupport>(std::move(m));
  switch (machine->State()) {
    case platform::MSupport::StartState::kSiblingRunning:
      outcome = OpenOutcome::kSiblingRunning;
      message = platform::kSiblingMessage;
      return nullptr;
    case platform::MSupport::StartState::kSecondCopy:
      outcome = OpenOutcome::kSecondCopy;
      message = "another copy of velotune is running";
      return nullptr;
    case platform::MSupport::StartState::kGuardFailed:
      outcome = OpenOutcome::kGuardFailed;
      message = machine->GuardError();
      return nullptr;
    case platform::MSupport::StartState::kDriverMissing:
      // hung is set only by the simulated opener, so a failed Linux driver always gives
      // kNoHardware.
      outcome = *hung ? OpenOutcome::kMachineHung : OpenOutcome::kNoHardware;
      message = machine->DriverError();
      return nullptr;
    case platform::MSupport::StartState::kRunning:
      break;
  }
  outcome = OpenOutcome::kRunning;
  std::unique_ptr<Session> session(
      new Session(std::move(options), std::move(machine), std::move(reset)));
  // The first snapshot is published before the session is returned, so Current never yields null
  // and PublishCpuSpeed always has a snapshot to copy.
  session->Publish();
  return session;
}

Session::Session(SessionOptions options, std::unique_ptr<platform::MSupport> machine,
                 std::shared_ptr<std::atomic<bool>> machineReset)
    : options_(std::move(options)),
      machine_(std::move(machine)),
      machineReset_(std::move(machineReset)) {}

Session::~Session() {
  // The thread reads the processor through the hardware, which goes with machine_.
  StopCpuSpeedThread();
}

// False when the held startup writes cannot be committed; callers then report PersistenceError and
// change nothing more.
bool Session::Begin() {
  return machine_->CommitStartupWrites();
}

// A copy of the shared pointer, taken under the lock: a caller keeps one consistent snapshot even
// while Publish replaces it.
std::shared_ptr<const Snapshot> Session::Current() const {
  const std::lock_guard lock(snapshotMutex_);
  return snapshot_;
}

// Builds a whole new Snapshot from the machine's current fields outside the lock and only swaps
// the pointer under it; snapshots already handed out stay unchanged.
void Session::Publish() {
  const platform::MSupport& m = *machine_;
  auto s = std::make_shared<Snapshot>();
  s->hardwareOpen = m.Driver() != nullptr;
  if (m.Driver()) s->hardware = m.Driver()->Describe();
  s->biosModel = m.BiosModel;
  s->boardSection = m.BoardSection;
  s->biosVersion = m.BiosVersion;
  s->cpuSocket = machine::SocketName(m.CpuSocket);
  s->southBridgeName = m.SouthBridgeName;
  s->southBridgeVendor = m.SouthBridgeVendor;
  // The SMBus fields stay at their defaults unless the south bridge matched a known row.
  if (const hw::HardwareContext* hw = m.Hardware()) {
    const hw::SouthBridgeInfo& sb = hw->SouthBridge();
    // The write policy is read from the adapter itself, so it is filled even when no row matched.
    if (sb.row) {
      s->smbusHostType = hw::CodeNumber(sb.row->code);
      s->smbusBase = sb.base;
      if (sb.row->className) s->smbusHostClass = sb.row->className;
      s->smbusKernelDriver = sb.kernelDriver;
    }
    if (const hw::SmbusAdapter* adapter = hw->Smbus())
      s->smbusWritesAllowed = adapter->WritePolicy().WritesAllowed();
  }
  if (const clocks::PciMchIo* mch = m.MemoryController())
    s->memoryController = Snapshot::Chip{mch->ClassName(), m.MchName, {}};
  if (const clocks::I2cClockGenIo* gen = m.ClockGen())
    s->clockGenerator = Snapshot::Chip{gen->ClassName(), m.ClockGenName, gen->Description()};
  if (const monitor::ISAHwMonitorIo* mon = m.HwMonitor())
    s->hardwareMonitor = Snapshot::Chip{mon->ClassName(), m.HwMonitorName, m.HwMonitorDesc};
  s->voltages = m.Voltages();
  s->clocks = m.Clocks();
  s->defaultFsb = m.DefFsbMHz;
  s->defaultMemory = m.DefMemClockMHz;
  s->defaultPcie = m.DefPcieMHz;
  s->defaultPci = m.DefPciMHz;
  s->stepMHz = m.ClockStepMHz;
  s->wideRange = m.WideClockRange;
  s->memoryClockSettable = m.CanSetMemClock();
  s->pcieClockSettable = m.CanSetPcieClock();
  s->pciClockSettable = m.CanSetPciClock();
  s->watchdogTicks = m.WatchdogTicks;
  s->watchdogTickMs = m.WatchdogTickMs;
  s->range = Range();
  // safeFreq and hwDefCpuClk come from the settings file, not from the hardware.
  s->safeFreq = m.Config.ReadNumber(machine::kOverclockSection, machine::kSafeFreqKey);
  s->hwDefCpuClk = m.Config.ReadNumber(machine::kOverclockSection, machine::kHwDefCpuClkKey);
  s->inWatch = m.Config.ReadBool(machine::kOverclockSection, machine::kInWatchKey, false);
  const std::lock_guard lock(snapshotMutex_);
  // Read under the lock: a measurement stored before it is in this snapshot, one stored after
  // it is patched into it by PublishCpuSpeed.
  s->measuredCpuMHz = m.MeasuredCpuMHz.load();
  snapshot_ = std::move(s);
}

// Copy-on-write: the current snapshot is copied, only the measured speed changes, and the copy
// replaces it under the same lock Publish takes, so neither call loses the other's update.
void Session::PublishCpuSpeed(double mhz) {
  const std::lock_guard lock(snapshotMutex_);
  auto s = std::make_shared<Snapshot>(*snapshot_);
  s->measuredCpuMHz = mhz;
  snapshot_ = std::move(s);
}

// One measurement on the calling thread; a result is stored in the machine as well, so a later
// Publish keeps it, and a failed measurement changes nothing.
std::optional<double> Session::MeasureCpuSpeed() {
  const std::optional<double> mhz = monitor::MeasureCpuMHz(machine_->Hardware()->Cpu());
  if (mhz) {
    machine_->MeasuredCpuMHz.store(*mhz);
    PublishCpuSpeed(*mhz);
  }
  return mhz;
}

// Only one thread runs: a second call returns at once and its callback is dropped. Each
// measurement is published before the front end's callback sees it.
void Session::StartCpuSpeedThread(std::function<void(double mhz)> onMeasured) {
  if (cpuSpeedThread_) return;
  cpuSpeedThread_ = os::CreateThread<monitor::CpuSpeedThread>(
      false, *machine_, machine_->Hardware()->Cpu(),
      [this, onMeasured = std::move(onMeasured)](double mhz) {
        PublishCpuSpeed(mhz);
        if (onMeasured) onMeasured(mhz);
      });
}

// Does nothing when no thread runs. After End it pumps pending UI work every kProcedurePollMs
// until the thread reports it finished, and only then destroys it.
void Session::StopCpuSpeedThread() {
  if (!cpuSpeedThread_) return;
  cpuSpeedThread_->End();
  // A publication in progress may be waiting for the dispatcher, that is for this thread.
  while (!cpuSpeedThread_->Finished()) {
    if (options_.ui) options_.ui->ProcessPending();
    os::Clock::Sleep(kProcedurePollMs);
  }
  cpuSpeedThread_.reset();
}

std::string Session::Setting(std::string_view section, std::string_view key) const {
  return machine_->ReadSetting(section, key);
}

std::string Session::BoardText(std::string_view key) const {
  return machine_->BoardString(key);
}

FsbRange Session::Range() const {
  return machine_->ClockRange();
}

// Returns the reason a target cannot be set, or nullopt. The isfinite test comes first because
// every comparison with NaN is false, so NaN would pass the range test; with a range of 200 to
// 300, 350 fails and 250 passes.
std::optional<std::string> Session::CheckFsbTarget(double mhz) const {
  if (!machine_->ClockGen())
    return "no clock generator was detected on this board; its clock cannot be changed";
  const FsbRange r = Range();
  if (!std::isfinite(mhz) || mhz < r.min || mhz > r.max)
    return MHz(mhz) + " is outside this board's range, " + machine::FormatNumber(r.min) + " to " +
           MHz(r.max);
  return std::nullopt;
}

// The callers check the target and call Begin; whatever the outcome, clocks are reread and
// published before the change is described, so the snapshot shows where the clock ended.
OperationResult Session::Change(double mhz, const Progress& progress) {
  const platform::ClockChange change = machine_->Guard()->Change(mhz, HooksOf(progress));
  machine_->RefreshClocks();
  Publish();
  return Describe(change, mhz);
}

// ok is set only for kReached. A failure gets the "stays at" tail when the clock reached a
// positive value, as in a refused 300 that stayed at 266.67; kNoClockGenerator never has it.
OperationResult Session::Describe(const platform::ClockChange& change, double mhz) const {
  OperationResult result;
  result.change = change;
  const double now = result.change.reached;
  const std::string stays = now > 0 ? "; the clock stays at " + ClockMHz(now) : "";
  using Outcome = platform::ClockChange::Outcome;
  switch (result.change.outcome) {
    case Outcome::kReached:
      result.ok = true;
      break;
    case Outcome::kRefused:
      result.message = "the clock generator cannot make " + MHz(mhz) + stays;
      break;
    case Outcome::kStalled:
      result.message = "the clock stopped moving short of " + MHz(mhz) + stays;
      break;
    case Outcome::kHardwareError:
      result.message = std::string("the clock generator did not answer (") +
                       hw::ErrorText(*result.change.error) + ")" + stays;
      break;
    // A settings or state write error, when there is one, explains why the change could not be
    // guarded; otherwise the watchdog is blamed.
    case Outcome::kUnguarded:
      result.message = "the change could not be guarded (" +
                       PersistenceError().value_or("the clock watchdog could not be armed") +
                       "), so the clock was not changed further" + stays;
      break;
    case Outcome::kCancelled:
      result.message = "the change was stopped" + stays;
      break;
    case Outcome::kNoClockGenerator:
      result.message = "no clock generator was detected on this board";
      break;
  }
  return result;
}

// ok is false only for kFailed; the note about an ignored safe clock is added after whichever
// message the kind chose.
RestoreReport Session::Describe(const platform::Restoration& r) const {
  using Kind = platform::Restoration::Kind;
  RestoreReport report;
  report.restoration = r;
  report.ok = r.kind != Kind::kFailed;
  switch (r.kind) {
    case Kind::kNothing:
      report.message = machine_->ClockGen()
                           ? "the clock runs at " + ClockMHz(r.reached) +
                                 ", at or above the last safe clock; nothing to restore"
                           : "no clock generator was detected on this board";
      break;
    // With a safe clock of 300 and a landing at 296.67, the gap 3.33 is rounded to one place and
    // shown as 3.3 MHz below.
    case Kind::kRecovered:
      // How far below the safe clock it landed, as it did: 3 MHz as a rule, more where a
      // chipset PLL climbs in steps of 5 MHz or makes only nearby clocks.
      report.message = "the last run ended during a clock change: the clock was lowered to " +
                       ClockMHz(r.reached) + ", " +
                       machine::FormatNumber(clocks::RoundTo(r.safeFreq - r.reached, 1)) +
                       " MHz below the last safe clock of " + ClockMHz(r.safeFreq) +
                       ", and that is the safe clock now";
      break;
    case Kind::kRecoveryNotNeeded:
      report.message = "the last run ended during a clock change; the clock runs at " +
                       ClockMHz(r.reached) + ", low enough already, and that is the safe clock now";
      break;
    case Kind::kReapplied:
      report.message = "the last safe clock of " + ClockMHz(r.safeFreq) + " was applied again";
      break;
    // The reason is the persistence error for an unguarded change, else the hardware error when
    // there is one; the current clock is added when it is known.
    case Kind::kFailed:
      report.message = "the clock could not be restored";
      if (r.change.outcome == platform::ClockChange::Outcome::kUnguarded)
        report.message +=
            " (" + PersistenceError().value_or("the clock watchdog could not be armed") + ")";
      else if (r.change.error)
        report.message += std::string(" (") + hw::ErrorText(*r.change.error) + ")";
      if (r.reached > 0) report.message += "; it runs at " + ClockMHz(r.reached);
      break;
  }
  if (r.ignoredSafeFreq) {
    const FsbRange range = Range();
    report.message += "; the recorded safe clock, " + MHz(*r.ignoredSafeFreq) +
                      ", lies outside this board's range of " + machine::FormatNumber(range.min) +
                      " to " + MHz(range.max) + " and was ignored";
  }
  return report;
}

// Begin comes before the guard is consulted; with no guard a default-constructed Restoration is
// described, after clocks are refreshed and published as for a real one.
RestoreReport Session::RestoreClock(const Progress& progress) {
  if (!Begin())
    return {false, PersistenceError().value_or("") + "; the clock was not restored", {}};
  platform::ClockGuard* guard = machine_->Guard();
  const platform::Restoration r = guard ? guard->Restore(HooksOf(progress)) : platform::Restoration{};
  machine_->RefreshClocks();
  Publish();
  return Describe(r);
}

// nullopt means no guard or nothing pending, and in that case Begin is not called, so the held
// startup writes stay uncommitted.
std::optional<RestoreReport> Session::RecoverIfPending(const Progress& progress) {
  if (!machine_->Guard() || !machine_->Guard()->RecoveryPending()) return std::nullopt;
  if (!Begin())
    return RestoreReport{
        false, PersistenceError().value_or("") + "; the clock was not restored", {}};
  const platform::Restoration r = machine_->Guard()->Recover(HooksOf(progress));
  machine_->RefreshClocks();
  Publish();
  return Describe(r);
}

// True with no guard or when the wait ended; a wait that did not end stops the guard before the
// snapshot is published.
bool Session::WaitForQuietPeriods(const std::function<void(double)>& onWait,
                                  const std::function<bool()>& cancelled) {
  platform::ClockGuard* guard = machine_->Guard();
  const bool ended = !guard || guard->WaitQuiet(onWait, cancelled);
  if (!ended) guard->Stop();
  Publish();
  return ended;
}

void Session::StopClockWatchdogs() {
  machine_->StopClockWatchdogs();
  Publish();
}

// The target is checked before Begin, so a rejected target commits no startup writes.
OperationResult Session::ApplyFsb(double mhz, const Progress& progress) {
  if (const auto why = CheckFsbTarget(mhz)) return {false, *why, {}};
  // A change the settings file cannot record is not made.
  if (!Begin()) return {false, PersistenceError().value_or("") + "; the clock was not changed", {}};
  return Change(mhz, progress);
}

// The default clock skips CheckFsbTarget. Once it is reached it is saved as the safe clock and
// published again to show that.
OperationResult Session::ReturnToDefault(const Progress& progress) {
  if (!machine_->ClockGen()) return {false, "no clock generator was detected on this board", {}};
  if (!Begin()) return {false, PersistenceError().value_or("") + "; the clock was not changed", {}};
  OperationResult result = Change(machine_->DefFsbMHz, progress);
  if (result.ok) {
    machine_->Guard()->SaveSafeFreq();
    Publish();
  }
  return result;
}

// Checks the graphics a stress program needs, returning the message the user sees, or nullopt when
// both checks pass.
std::optional<std::string> Session::CheckVerifyPossible() const {
  const os::GraphicsSupport g = os::CheckGraphics();
  if (!g.runtime3d)
    return "Testing Program will use DirectX features, so please install DirectX 8.0 or above "
           "first!";
  if (g.colourDepthBits < kLeastColourDepthBits)
    return "Test procedure needs to run under High Color(16 bit color depth) or above. Please "
           "change the current color depth befor running the testing procedure.";
  return std::nullopt;
}

control::VerifyOptions Session::VerifyOptionsOf(const VerifyProgress& progress) const {
  control::VerifyOptions o;
  o.programDirs = options_.stressProgramDirs;
  o.onTesting = progress.onTesting;
  return o;
}

// Resumes the thread and polls it every kProcedurePollMs, pumping the UI. A cancel is sent at most
// once, for a cancel request or a machine reset, whichever comes first; WaitFor then joins the
// finished thread.
template <typename T>
void Session::RunToEnd(T& thread, const std::function<bool()>& cancelled) {
  thread.Resume();
  bool cancelSent = false;
  while (!thread.Finished()) {
    // A machine that was reset has lost every clock this procedure set: it ends.
    if (!cancelSent && ((cancelled && cancelled()) || MachineWasReset())) {
      thread.Cancel();
      cancelSent = true;
    }
    if (options_.ui) options_.ui->ProcessPending();
    os::Clock::Sleep(kProcedurePollMs);
  }
  thread.WaitFor();
}

// The checks run in order (clock generator, graphics, Begin), each ending the call with its own
// message. After the run clocks are refreshed and published, and onTested sees the report before
// its outcome becomes a message.
VerifyResult Session::Verify(const VerifyProgress& progress) {
  VerifyResult result;
  if (!machine_->ClockGen()) {
    result.message = "no clock generator was detected on this board; its clock cannot be tested";
    return result;
  }
  if (const auto why = CheckVerifyPossible()) {
    result.message = *why;
    return result;
  }
  if (!Begin()) {
    result.message = PersistenceError().value_or("") + "; nothing was tested";
    return result;
  }
  control::SingleVerifyThread thread(*machine_, VerifyOptionsOf(progress));
  RunToEnd(thread, progress.cancelled);
  machine_->RefreshClocks();
  Publish();
  result.report = thread.Report();
  if (progress.onTested) progress.onTested(result.report);
  switch (result.report.outcome) {
    case control::VerifyOutcome::kPassed:
      result.ok = true;
      break;
    case control::VerifyOutcome::kCancelled:
      result.message = "the test was cancelled; nothing was recorded";
      break;
    case control::VerifyOutcome::kFailed:
      result.message = "the clock of " + ClockMHz(result.report.mhz) +
                       " failed its test: " + result.report.reason;
      break;
  }
  return result;
}

// The search is bounded by the top of the board's range, and a reset is read through
// MachineWasReset both by the thread and by RunToEnd.
AutoResult Session::AutoOverclock(const VerifyProgress& progress) {
  AutoResult result;
  if (!machine_->ClockGen()) {
    result.message = "no clock generator was detected on this board; its clock cannot be changed";
    return result;
  }
  if (const auto why = CheckVerifyPossible()) {
    result.message = *why;
    return result;
  }
  if (!Begin()) {
    result.message = PersistenceError().value_or("") + "; the clock was not changed";
    return result;
  }
  control::AutoOptions o;
  o.verify = VerifyOptionsOf(progress);
  o.topMHz = Range().max;
  o.onClockSet = progress.onClockSet;
  o.onTested = progress.onTested;
  o.machineReset = [this] { return MachineWasReset(); };
  control::AutoVerifyThread thread(*machine_, std::move(o));
  RunToEnd(thread, progress.cancelled);
  Publish();
  result.report = thread.Report();
  const control::AutoReport& r = result.report;
  using End = control::AutoReport::End;
  // A stop by the user and a stop at the top both count as success, unless returning to the last
  // clock that passed failed.
  result.ok = (r.end == End::kCancelled || r.end == End::kTop) && !r.returnFailed;
  switch (r.end) {
    case End::kCancelled:
      result.message = "stopped";
      break;
    case End::kTop:
      result.message = "the next step would pass the top of the board's range";
      break;
    case End::kTestFailed:
      result.message = "a test failed: " + r.reason;
      break;
    case End::kClockFailed:
      result.message = r.reason;
      break;
    // After a reset the message ends here, with no clock returned to.
    case End::kMachineReset:
      result.message = "the machine hung and its watchdog reset it";
      return result;
  }
  result.message += "; the clock returned to " + ClockMHz(r.returnedTo);
  if (r.returnFailed) result.message += ", though the return to the last clock that passed failed";
  return result;
}

// Returns 0 for a value outside the three presets, so such a preset asks for the default clock.
int32_t Session::PresetStepMHz(Preset preset) const {
  const platform::MSupport& m = *machine_;
  switch (preset) {
    case Preset::kV3:
      return m.TurboStep3MHz;
    case Preset::kV6:
      return m.TurboStep6MHz;
    case Preset::kV9:
      return m.TurboStep9MHz;
  }
  return 0;
}

// Goes to the default clock first, then resets and rereads the voltages, then steps up from the
// default: a default of 200 with a preset step of 10 targets 210. ApplyFsb checks that target
// against the range and calls Begin again.
OperationResult Session::ApplyPreset(Preset preset, const Progress& progress) {
  OperationResult result = ReturnToDefault(progress);
  if (!result.ok) return result;
  const hw::Status reset = machine_->ResetVoltages();
  const hw::Status read = machine_->ReadVoltages();
  Publish();
  // The reset error is reported before the readback error, and either ends the preset before any
  // clock is raised.
  if (!reset) return VoltageFailure("not every voltage went back to its default", reset.error());
  if (!read) return VoltageFailure("not every voltage could be read back", read.error());
  return ApplyFsb(machine_->DefFsbMHz + PresetStepMHz(preset), progress);
}

// The folder "Profile" beside the settings file: "/etc/v/QXPanel.ini" gives "/etc/v/Profile", and
// a settings path with no slash gives "./Profile".
std::string Session::ProfileFolder() const {
  const std::string& settings = options_.settingsPath;
  const size_t slash = settings.rfind('/');
  return (slash == std::string::npos ? std::string(".") : settings.substr(0, slash)) + "/Profile";
}

// A name containing a slash is used as a path as it stands; otherwise it goes in the profile
// folder, with the profile extension added only when it has no dot, so "fast" gains it and
// "fast.v1" does not.
std::string Session::ProfilePath(const std::string& name) const {
  if (name.find('/') != std::string::npos) return name;
  const bool hasExtension = name.find('.') != std::string::npos;
  return ProfileFolder() + "/" + name + (hasExtension ? "" : machine::kProfileExtension);
}

// The profile folder is created only for a path inside it; any other path needs its folder to
// exist already. ok follows from WriteProfile's returned text being empty.
OperationResult Session::SaveProfile(const std::string& path) {
  const std::string folder = ProfileFolder();
  if (path.rfind(folder + "/", 0) == 0) {
    if (const std::string why = os::MakeDirectory(folder); !why.empty())
      return {false, "cannot make the profile folder " + folder + ": " + why, {}};
  }
  const std::string why = machine::WriteProfile(path, machine_->CurrentProfile());
  return {why.empty(), why, {}};
}

OperationResult Session::LoadProfile(const std::string& path, const Progress& progress) {
  const machine::ProfileRead read = machine::ReadProfile(path);
  if (!read) return {false, read.error + "; nothing was changed", {}};
  // The profile's clock keeps to the board's range as a clock set by hand does, and is checked
  // before any voltage moves. The clock the board runs (a profile saved from its reading, a
  // hair below a default such as 333.33) is left alone by the load, and passes.
  if (read.values.cpuClock && machine_->ClockGen() &&
      std::fabs(*read.values.cpuClock - Current()->clocks.FsbMHz) > platform::kProfileSameClockMHz) {
    // A profile saved at the default clock holds its reading, which a PLL may make a hair below
    // the nominal default (333.3 for 333.33): that is the default, not a clock below the range.
    const double clock = *read.values.cpuClock;
    const double min = Range().min;
    // With a range starting at 333.33, a profile clock of 333.3 lies within 0.5 below it and is
    // checked as 333.33, so it passes; 332.5 is checked as itself and fails.
    const bool atDefault = clock < min && clock >= min - kDefaultReadingSlackMHz;
    if (const auto why = CheckFsbTarget(atDefault ? min : clock))
      return {false, "the profile's CPU clock of " + *why + "; nothing was changed", {}};
  }
  if (!Begin())
    return {false, PersistenceError().value_or("") + "; the profile was not loaded", {}};
  platform::ProfileHooks hooks;
  hooks.onVoltageStep = progress.onVoltageStep;
  hooks.clock = HooksOf(progress);
  // Voltages and clock are applied by MSupport with both the voltage-step callback and the clock
  // hooks.
  const platform::ProfileApplied applied = machine_->ApplyProfile(read.values, hooks);
  machine_->RefreshClocks();
  OperationResult result;
  result.change = applied.change;
  std::string notes;
  // The notes are joined with "; ", and they are added to whatever message the outcome below
  // gives, successful or not.
  for (const std::string& n : applied.notes)
    notes += (notes.empty() ? "" : "; ") + n;
  // An error or a cancel takes precedence; a clock change that did not reach its target is
  // explained as Change would explain it; only a clean load saves the running clock as the safe
  // one.
  if (!applied.error.empty() || applied.cancelled) {
    result.message = applied.cancelled ? "the load was stopped" : applied.error;
  } else if (applied.clockChanged && !applied.change.Reached()) {
    // The clock's own account, as a change of clock gives it.
    Publish();
    const OperationResult clock = Describe(applied.change, *read.values.cpuClock);
    result.message = clock.message;
  } else {
    result.ok = true;
    // What runs now is what the profile set: it becomes the safe clock.
    if (platform::ClockGuard* guard = machine_->Guard()) guard->SaveSafeFreq();
  }
  if (!notes.empty()) result.message += (result.message.empty() ? "" : "; ") + notes;
  Publish();
  return result;
}

namespace {

// Empty for a role not listed, which would leave messages that name the role with a gap.
std::string RoleVoltageName(volt::Role role) {
  switch (role) {
    case volt::Role::kCpu:
      return "CPU voltage";
    case volt::Role::kMemory:
      return "memory voltage";
    case volt::Role::kChip:
      return "chipset voltage";
    case volt::Role::kFsb:
      return "FSB voltage";
  }
  return "";
}

}  // namespace

// A missing regulator is reported before Begin, so nothing is committed for it. The snapshot is
// published even when the step failed, and the failure names the regulator's chip.
OperationResult Session::StepVoltage(volt::Role role, platform::VoltageStep step) {
  const volt::VoltageControl* v = machine_->Voltage(role);
  if (!v)
    return {false, "no " + RoleVoltageName(role) + " regulator was detected on this board", {}};
  if (!Begin())
    return {false, PersistenceError().value_or("") + "; the voltage was not changed", {}};
  const hw::Status done = machine_->StepVoltage(role, step);
  Publish();
  if (!done)
    return VoltageFailure(std::string("the ") + RoleVoltageName(role) + " regulator (" +
                              v->ChipName() + ") could not be stepped",
                          done.error());
  return {true, "", {}};
}

// The voltages are read back even after a failed reset, so the snapshot shows what they are now;
// the reset's failure is reported first.
OperationResult Session::ResetVoltages() {
  if (!Begin())
    return {false, PersistenceError().value_or("") + "; the voltages were not changed", {}};
  const hw::Status reset = machine_->ResetVoltages();
  const hw::Status read = machine_->ReadVoltages();
  Publish();
  if (!reset) return VoltageFailure("not every voltage went back to its default", reset.error());
  if (!read) return VoltageFailure("not every voltage could be read back", read.error());
  return {true, "", {}};
}

// Reads settled values only and writes nothing, so no Begin is needed.
OperationResult Session::ReadVoltages() {
  const hw::Status read = machine_->ReadVoltages(volt::Settle::kSettled);
  Publish();
  if (!read) return VoltageFailure("not every voltage could be read", read.error());
  return {true, "", {}};
}

// The caption comes from the board's strings even with no hardware monitor, in which case value,
// text and error stay empty. A failed read keeps its error and leaves the text empty.
SensorReading Session::ReadSensor(const monitor::Sensor& sensor) {
  SensorReading r{&sensor, machine_->BoardString(sensor.captionKey), {}, {}, {}};
  monitor::ISAHwMonitorIo* mon = machine_->HwMonitor();
  if (!mon) return r;
  // snprintf cuts any text longer than 63 bytes.
  char text[64] = "";
  switch (r.sensor->kind) {
    case monitor::SensorKind::kTemperature:
      if (const hw::Result<double> t = mon->ReadTemp(r.sensor->input)) {
        r.value = *t;
        std::snprintf(text, sizeof text, "%s C", machine::FormatNumber(*t).c_str());
      } else {
        r.error = t.error();
      }
      break;
    case monitor::SensorKind::kFan:
      if (const hw::Result<int32_t> f = mon->ReadFan(r.sensor->input)) {
        r.value = *f;
        std::snprintf(text, sizeof text, "%d RPM", *f);
      } else {
        r.error = f.error();
      }
      break;
    case monitor::SensorKind::kVoltage:
      if (const hw::Result<double> v = mon->ReadVolt(r.sensor->input)) {
        r.value = *v;
        std::snprintf(text, sizeof text, "%.3f V", *v);
      } else {
        r.error = v.error();
      }
      break;
  }
  r.text = text;
  return r;
}

// Sensors whose caption key names a string in the board's section come first; only when none does
// are the fallback keys used, in their own order, with empty captions. Every entry is then read
// through ReadSensor.
std::vector<SensorReading> Session::ReadSensors() {
  std::vector<SensorReading> out;
  monitor::ISAHwMonitorIo* mon = machine_->HwMonitor();
  if (!mon) return out;
  const std::span<const monitor::Sensor> sensors = monitor::Sensors();
  for (const monitor::Sensor& sensor : sensors) {
    std::string caption = machine_->BoardString(sensor.captionKey);
    if (!caption.empty()) out.push_back({&sensor, std::move(caption), {}, {}, {}});
  }
  if (out.empty())
    for (const char* key : monitor::kFallbackSensorKeys)
      for (const monitor::Sensor& sensor : sensors)
        if (std::string_view(sensor.captionKey) == key) out.push_back({&sensor, "", {}, {}, {}});

  for (SensorReading& r : out) {
    const SensorReading reading = ReadSensor(*r.sensor);
    r.value = reading.value;
    r.text = reading.text;
    r.error = reading.error;
  }
  return out;
}

// The refusal and the SPD warning are decided separately, so a write can get both; confirmation is
// asked for only on the real machine.
SmbusWriteCheck Session::CheckSmbusWrite(uint8_t address7) const {
  SmbusWriteCheck check;
  const hw::HardwareContext* hw = machine_->Hardware();
  const hw::SmbusAdapter* adapter = hw ? hw->Smbus() : nullptr;
  if (adapter && !adapter->WritePolicy().WritesAllowed()) {
    const hw::KernelDriverBinding& k = *adapter->WritePolicy().kernelDriver;
    const std::string function = FunctionName(adapter->Row().smbusAt);
    // A built-in driver can only be unbound through sysfs by the function's address; a module can
    // be unloaded.
    const std::string how = k.module.empty()
                                ? "it is built into the kernel: unbind it with 'echo " + function +
                                      " > /sys/bus/pci/drivers/" + k.driver + "/unbind'"
                                : "unload it with 'modprobe -r " + k.module + "'";
    check.refusal = "SMBus writes are refused: " + KernelDriverText(k) +
                    " drives the controller at " + function +
                    " with no lock shared with velotune; " + how + ", or pass --force";
  }
  if (address7 >= kEepromFirst && address7 <= kEepromLast)
    check.warning =
        "addresses 0x50-0x57 are usually the memory modules' SPD EEPROMs, and a wrong byte "
        "there can leave a module unusable";
  check.needsConfirmation = !Simulated();
  return check;
}

// Returns the adapter, or null with a reason: a known but unsupported controller, a supported one
// the BIOS gave no I/O address, or none recognised.
hw::SmbusAdapter* Session::SmbusForDiagnostics(std::string& why) const {
  const hw::HardwareContext* hw = machine_->Hardware();
  hw::SmbusAdapter* adapter = hw ? hw->Smbus() : nullptr;
  if (adapter) return adapter;
  const hw::SouthBridgeInfo* sb = hw ? &hw->SouthBridge() : nullptr;
  if (sb && sb->row && !sb->row->Supported())
    why = std::string("the SMBus controller of the ") + sb->row->name +
          " south bridge is not supported";
  else if (sb && sb->row)
    why = std::string("the BIOS left the SMBus controller of the ") + sb->row->name +
          " south bridge without an I/O address";
  else
    why = "no supported SMBus host controller was found on this board";
  return nullptr;
}

namespace {
// The simulated board's driver, when the session runs on one.
const sim::SimDriver* SimulatedDriver(const platform::MSupport& m) {
  // Null on the Linux back end, which is how PersistenceError and Warnings tell the two apart.
  return dynamic_cast<const sim::SimDriver*>(m.Driver());
}
}  // namespace

// The settings file's problem comes first, then the simulated board's warnings, then the
// hardware's notes on what it left alone.
std::vector<std::string> Session::Warnings() const {
  std::vector<std::string> warnings;
  // Without the file no board is described: no socket, no chip the board's section names.
  if (const auto problem = machine_->Config.Problem())
    warnings.push_back(*problem + "; without it this board's description is unknown");
  if (const sim::SimDriver* sim = SimulatedDriver(*machine_))
    warnings.insert(warnings.end(), sim->Warnings().begin(), sim->Warnings().end());
  if (const hw::HardwareContext* hw = machine_->Hardware())
    for (std::string& note : hw->LeftAlone())
      warnings.push_back(std::move(note));
  return warnings;
}

// A settings write error is reported before the simulated board's save error; on hardware only the
// first can occur.
std::optional<std::string> Session::PersistenceError() const {
  if (auto error = machine_->SettingsWriteError()) return error;
  if (const sim::SimDriver* sim = SimulatedDriver(*machine_)) return sim->SaveError();
  return std::nullopt;
}

// Needs no session or lock: the board's state is read only to describe it.
SimulatedBoardInfo DescribeSimulatedBoard(const SessionOptions& options) {
  const sim::BoardDef& def = SimulatedBoard(options);
  // Only read: a state this reading could not use stays on the disk as it is.
  sim::SimDriver driver(def, sim::StateFileFor(options.settingsPath), /*readOnly=*/true);
  SimulatedBoardInfo info;
  info.board = def.name;
  info.maxStableFsb = sim::MaxStableFsb(def);
  info.hungAtMHz = driver.GetBoard().HungAtMHz();
  info.resets = driver.GetBoard().Resets();
  info.watchdogArmed = driver.GetBoard().NextReset().has_value();
  info.fsbMHz = driver.GetBoard().Cpu().FsbMHz();
  info.warnings = driver.Warnings();
  return info;
}

// The instance lock is the one a running session on these options takes, so a reset fails with the
// same message a second copy gets. A failed lock returns its own error, and a state that cannot be
// written returns the state file's path.
std::optional<std::string> ResetSimulatedBoard(const SessionOptions& options) {
  // The board must not be in use by another copy while its state is reset.
  const os::LockAttempt lock = os::NamedLock::Acquire(InstanceLockPath(options));
  if (lock.status == os::LockStatus::kHeldByAnother) return "another copy of velotune is running";
  if (lock.status == os::LockStatus::kFailed) return lock.error;
  const std::string path = sim::StateFileFor(options.settingsPath);
  if (!sim::ResetBoardState(path, SimulatedBoard(options).name)) return "cannot write " + path;
  return std::nullopt;
}

}  // namespace app
