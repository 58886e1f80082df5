#include "platform/clock_guard.h"

#include <algorithm>
#include <cmath>

#include "machine/rounding.h"
#include "os/clock.h"

namespace platform {
namespace {

// The pause after arming the watchdog before the clock moves: the chip's count has begun.
constexpr double kWatchdogSettleMs = 100.0;
// The recovery after a run that ended during a change lands this far below the last safe clock.
constexpr double kRecoveryMarginMHz = 3.0;
// A chipset PLL brought back after a reset climbs from the default in steps of this size,
// pausing between them.
constexpr int kRampStepMHz = 5;
constexpr double kRampPauseMs = 500.0;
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
// The wait for the quiet periods looks at the count at least this often.
constexpr double kQuietPollMs = 100.0;

// Whole megahertz to tell one clock from another.
double WholeMHz(double mhz) {
  return machine::RoundTo(mhz, 0);
}

}  // namespace

ClockGuard::ClockGuard(clocks::GuardedClock& chip, ClockRecords& records,
                       ClockGuardOptions options)
    : chip_(chip), records_(records), options_(std::move(options)) {}

ClockGuard::~ClockGuard() {
  Stop();
}

// ---- Writes and changes

bool ClockGuard::ArmChangeWatch(Watch watch) {
  const bool countDown = watch == Watch::kCountDown;
  const std::lock_guard lock(watchdogMutex_);
  if (changeWatch_) {
    switch (changeWatch_->Kick(countDown)) {
      case ClockWatchdogThread::KickOutcome::kRestarted:
        return true;
      case ClockWatchdogThread::KickOutcome::kChipFailed:
        changeWatch_->EndWrite();  // no write follows
        return false;
      case ClockWatchdogThread::KickOutcome::kEnded:
        break;
    }
  }
  // The thread that ended (or is ending) goes; a new one arms the chip afresh.
  changeWatch_.reset();
  changeWatch_ = std::make_unique<ClockWatchdogThread>(
      chip_, [this](bool on) { return records_.SetInWatch(on); }, options_.watchdogTicks,
      options_.watchdogTickMs, countDown);
  changeWatch_->Resume();
  if (!changeWatch_->WaitArmed()) {
    changeWatch_->StopNow();
    return false;
  }
  return true;
}

GuardedWrite ClockGuard::Write(double mhz, Watch watch) {
  if (!options_.heartbeat) {
    if (!ArmChangeWatch(watch)) return {hw::Error::kRefused, true};
    os::Clock::Sleep(kWatchdogSettleMs);
  } else if (!StartHeartbeat()) {
    return {hw::Error::kRefused, true};
  }
  lastWriteMs_.store(os::Clock::NowMs());
  if (options_.onWrite) options_.onWrite(mhz);
  const hw::Status written = chip_.SetFsb(mhz);
  // The quiet periods count from the write, which the guard has held out for.
  const std::lock_guard lock(watchdogMutex_);
  if (changeWatch_) changeWatch_->EndWrite();
  return {written, false};
}

ClockChange::Outcome ClockGuard::OutcomeOf(const GuardedWrite& w) {
  if (w.unguarded) return ClockChange::Outcome::kUnguarded;
  return w.written.error() == hw::Error::kRefused ? ClockChange::Outcome::kRefused
                                                  : ClockChange::Outcome::kHardwareError;
}

hw::Result<double> ClockGuard::ReadFsb() {
  const hw::Result<double> fsb = chip_.GetFsb();
  lastFsb_.store(fsb.value_or(0.0));
  if (options_.onReading) options_.onReading(fsb.value_or(0.0));
  return fsb;
}

void ClockGuard::WhileNoChange(const std::function<void()>& read) {
  const std::lock_guard serial(changeMutex_);
  read();
}

ClockChange ClockGuard::Change(double mhz, const StepHooks& hooks) {
  ClockChange change;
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
  const double step = std::max(1, options_.stepMHz);
  double last = *start;
  int stalled = 0;
  // One write: programs `to`, reads the clock back. False ends the change with `change` filled
  // in.
  auto stepTo = [&](double to) {
    if (hooks.cancelled && hooks.cancelled()) {
      change.outcome = ClockChange::Outcome::kCancelled;
      return false;
    }
    const GuardedWrite written = Write(to, Watch::kCountDown);
    if (written.unguarded) {
      change.outcome = ClockChange::Outcome::kUnguarded;
      change.error = written.written.error();
      return false;
    }
    const hw::Result<double> now = ReadFsb();
    if (hooks.onStep) hooks.onStep(to, now.value_or(0.0));
    if (!written || !now) {
      const GuardedWrite failure = written ? GuardedWrite{now.error(), false} : written;
      change.outcome = OutcomeOf(failure);
      change.error = failure.written.error();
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

void ClockGuard::ChangeEnded(double reached) {
  if (reached > 0.0) (void)records_.SetLastSet(reached);
}

// ---- The watchdog threads

bool ClockGuard::StartHeartbeat() {
  if (!options_.heartbeat) return true;
  const std::lock_guard lock(watchdogMutex_);
  if (heartbeat_) return true;
  heartbeat_ = os::CreateThread<ClockWatchdogThread2>(
      false, chip_, [this](bool on) { return records_.SetInWatch(on); }, options_.watchdogTicks,
      options_.watchdogTickMs);
  if (heartbeat_->WaitArmed()) return true;
  heartbeat_.reset();
  return false;
}

bool ClockGuard::Guarded() const {
  const std::lock_guard lock(watchdogMutex_);
  return (changeWatch_ && changeWatch_->Running()) || heartbeat_ != nullptr;
}

double ClockGuard::QuietLeftMs() const {
  const std::lock_guard lock(watchdogMutex_);
  if (changeWatch_ && changeWatch_->Running()) return changeWatch_->QuietLeftMs();
  if (heartbeat_) {
    // The heartbeat never ends by itself: a change is over once a whole period has passed
    // after its last write.
    const double since = os::Clock::NowMs() - lastWriteMs_.load();
    return std::max(0.0, heartbeat_->PeriodMs() - since);
  }
  return 0.0;
}

bool ClockGuard::WaitQuiet(const std::function<void(double)>& onWait,
                           const std::function<bool()>& cancelled) {
  const double tickMs = std::max(1, options_.watchdogTickMs);
  for (;;) {
    const double left = QuietLeftMs();
    if (left <= 0.0) {
      // A count that reached 0 ends its thread within a few bus transactions.
      const std::lock_guard lock(watchdogMutex_);
      if (!changeWatch_ || !changeWatch_->Running()) return true;
    }
    if (cancelled && cancelled()) return false;
    if (onWait) onWait(left);
    os::Clock::Sleep(std::min(tickMs, kQuietPollMs));
  }
}

void ClockGuard::EndWatch() {
  std::unique_ptr<ClockWatchdogThread> change;
  {
    const std::lock_guard lock(watchdogMutex_);
    change = std::move(changeWatch_);
  }
  if (change) change->StopNow();
}

void ClockGuard::Stop() {
  std::unique_ptr<ClockWatchdogThread> change;
  std::unique_ptr<ClockWatchdogThread2> heartbeat;
  {
    const std::lock_guard lock(watchdogMutex_);
    change = std::move(changeWatch_);
    heartbeat = std::move(heartbeat_);
  }
  if (change) change->StopNow();
  if (heartbeat) heartbeat->StopNow();
}

// ---- The records

bool ClockGuard::InRange(double safe) const {
  // A clock a little below the default that rounds to it is recorded as it is (see
  // SaveSafeFreq); anything further off, above the top or not a number is no clock of ours.
  return std::isfinite(safe) && safe >= options_.range.min - kReachedToleranceMHz &&
         safe <= options_.range.max;
}

std::optional<double> ClockGuard::IgnoredSafeFreq() const {
  const std::optional<double> safe = records_.SafeFreq();
  return safe && !InRange(*safe) ? safe : std::nullopt;
}

double ClockGuard::SafeFreq() const {
  const std::optional<double> safe = records_.SafeFreq();
  return safe && InRange(*safe) ? *safe : options_.defaultFsb;
}

bool ClockGuard::SaveSafeFreq() {
  const double fsb = lastFsb_.load();
  const double def = options_.defaultFsb;
  return records_.SetSafeFreq(WholeMHz(def) <= WholeMHz(fsb) ? fsb : def);
}

// ---- Start-up

void ClockGuard::ClimbAfterReset(double target, double safe, const StepHooks& hooks,
                                 Restoration& r) {
  // A write that failed, or a clock that could not be read after it.
  auto failed = [&](const GuardedWrite& w, const hw::Result<double>& read) {
    r.kind = Restoration::Kind::kFailed;
    r.change.outcome = OutcomeOf(w ? GuardedWrite{read.error(), false} : w);
    r.change.error = w ? read.error() : w.written.error();
  };
  const double def = options_.defaultFsb;
  if (options_.rampFromDefault) {
    // The chipset's PLL is brought up from the default in small steps, and each step is
    // recorded as safe before the next is tried.
    const int top = static_cast<int>(std::trunc(safe));
    int offset = 0;
    do {
      if (hooks.cancelled && hooks.cancelled()) break;
      (void)SaveSafeFreq();
      const double to = def + offset;
      const GuardedWrite w = Write(to, Watch::kCountDown);
      os::Clock::Sleep(kRampPauseMs);
      const hw::Result<double> read = ReadFsb();
      if (hooks.onStep) hooks.onStep(to, read.value_or(0.0));
      if (!w || !read) {
        failed(w, read);
        break;
      }
      offset += kRampStepMHz;
    } while (top - kRampStepMHz >= def + offset);
  } else {
    const GuardedWrite w = Write(target, Watch::kCountDown);
    const hw::Result<double> read = ReadFsb();
    if (hooks.onStep) hooks.onStep(target, read.value_or(0.0));
    if (!w || !read) failed(w, read);
  }
}

Restoration ClockGuard::Recover(const StepHooks& hooks) {
  Restoration r;
  if (!records_.InWatch()) return r;
  r.ignoredSafeFreq = IgnoredSafeFreq();
  const hw::Result<double> now = ReadFsb();
  const double current = now.value_or(0.0);
  const double safe = SafeFreq();
  const double def = options_.defaultFsb;
  r.safeFreq = safe;
  r.reached = current;
  r.kind = Restoration::Kind::kRecoveryNotNeeded;
  // Never below the board's own clock.
  const double target = std::max(safe - kRecoveryMarginMHz, def);
  if (now && current > target + kReachedToleranceMHz) {
    // The board was not reset: it still runs the clock of the change that never ended, which
    // nothing proved safe. It comes down in the usual steps.
    r.change = Change(target, hooks);
    r.reached = r.change.reached;
    r.kind = r.change.Reached() ? Restoration::Kind::kRecovered : Restoration::Kind::kFailed;
  } else if (now && target > def && target > current) {
    // After a reset the board runs its power-on clock: up to the target.
    {
      const std::lock_guard serial(changeMutex_);
      ClimbAfterReset(target, safe, hooks, r);
    }
    r.reached = lastFsb_.load();
    if (r.kind != Restoration::Kind::kFailed) r.kind = Restoration::Kind::kRecovered;
    ChangeEnded(r.reached);
  }
  if (r.kind != Restoration::Kind::kFailed) (void)SaveSafeFreq();
  // A run that died during a change (rather than with the machine) may have left the chip's
  // watchdog counting; unless a change of this run guards the chip now, it is stopped before
  // the record goes, so that the board is not reset for a change that is over.
  // A chip that could not be stopped may still reset the board: the record stays.
  if (!Guarded() && chip_.EnableWatchdog(false)) (void)records_.SetInWatch(false);
  return r;
}

Restoration ClockGuard::Restore(const StepHooks& hooks) {
  if (records_.InWatch()) return Recover(hooks);
  Restoration r;
  r.ignoredSafeFreq = IgnoredSafeFreq();
  if (!records_.SetInWatch(true)) {
    r.kind = Restoration::Kind::kFailed;
    r.change.outcome = ClockChange::Outcome::kUnguarded;
    return r;
  }
  const double current = ReadFsb().value_or(0.0);
  const double safe = SafeFreq();
  r.safeFreq = safe;
  r.reached = current;
  if (safe > current) {
    r.change = Change(safe, hooks);
    r.reached = r.change.reached;
    r.kind = r.change.Reached() ? Restoration::Kind::kReapplied : Restoration::Kind::kFailed;
  }
  // The record is cleared by whoever ends the guard: a watchdog thread that runs clears it
  // when its count ends; with none running, it is cleared now.
  if (!Guarded()) (void)records_.SetInWatch(false);
  return r;
}

}  // namespace platform
