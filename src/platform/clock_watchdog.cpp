#include "platform/clock_watchdog.h"

#include <algorithm>
#include <cmath>

#include "os/clock.h"
#include "os/timer.h"

namespace platform {

int HeartbeatWatchdogSeconds(double periodMs) {
  return std::max(1, static_cast<int>(std::ceil(2.0 * periodMs / 1000.0)));
}

// ---- Per change -------------------------------------------------------------------------------

namespace {
// How many times a chip's restart is tried before the change it guards is refused.
constexpr int kRestartAttempts = 3;
}  // namespace

bool ClockWatchdogBase::RestartChip(std::optional<int> seconds) {
  for (int attempt = 0; attempt < kRestartAttempts; ++attempt) {
    if (chip_.EnableWatchdog(false) && (!seconds || chip_.SetWatchdogTime(*seconds)) &&
        chip_.EnableWatchdog(true))
      return true;
  }
  return false;
}

ClockWatchdogThread::ClockWatchdogThread(clocks::GuardedClock& chip, InWatchWriter writeInWatch,
                                         int32_t ticks, int32_t tickMs, bool countDown)
    : ClockWatchdogBase(chip, std::move(writeInWatch)),
      ticks_(std::max(ticks, 1)),
      tickMs_(std::max(tickMs, 1)),
      countDown_(countDown) {}

ClockWatchdogThread::~ClockWatchdogThread() {
  StopNow();
}

ClockWatchdogThread::KickOutcome ClockWatchdogThread::Kick(bool countDown) {
  std::unique_lock lock(kickMutex_);
  if (ending_ || !running_.load()) return KickOutcome::kEnded;
  countDown_.store(countDown);
  kickPending_ = true;
  holding_ = true;
  const uint64_t ticket = kicksServed_ + 1;
  wake_.Set();
  // The thread restarts the chip within a few bus transactions, or ends (it was stopped).
  kickServed_.Wait(lock, [&] { return kicksServed_ >= ticket || ending_; });
  if (kicksServed_ < ticket) return KickOutcome::kEnded;
  return lastKickOk_ ? KickOutcome::kRestarted : KickOutcome::kChipFailed;
}

void ClockWatchdogThread::EndWrite() {
  const std::lock_guard lock(kickMutex_);
  holding_ = false;
  // As at a kick, the tick of the write counts as the first quiet one.
  endMs_.store(
      std::max(endMs_.load(), os::Clock::NowMs() + static_cast<double>(ticks_ - 1) * tickMs_));
}

double ClockWatchdogThread::QuietLeftMs() const {
  return std::max(0.0, endMs_.load() - os::Clock::NowMs());
}

void ClockWatchdogThread::Execute() {
  running_.store(true);
  // Off first: a count an earlier run left running (it died during a change) starts again
  // from the full time rather than going on from where it was. A chip that cannot be armed
  // refuses the change; the record it made is cleared again when the chip answers its stop.
  const bool armed = Record() && RestartChip(kChangeWatchdogSeconds);
  SignalArmed(armed);

  // The quiet periods are counted on the clock, not by wake-ups: a thread that wakes late on
  // a loaded machine must not stretch them past the chip's own time.
  endMs_.store(os::Clock::NowMs() + static_cast<double>(ticks_) * tickMs_);
  while (armed) {
    const double left = endMs_.load() - os::Clock::NowMs();
    const auto tick = static_cast<double>(tickMs_);
    bool holding = false;
    {
      const std::lock_guard lock(kickMutex_);
      holding = holding_;
    }
    wake_.Wait(countDown_.load() && !holding ? std::clamp(left, 0.0, tick) : tick);
    if (Terminated()) break;
    bool kicked = false;
    {
      const std::lock_guard lock(kickMutex_);
      kicked = kickPending_;
      kickPending_ = false;
    }
    if (kicked) {
      // The tick in which the change came counts as the first quiet one.
      endMs_.store(os::Clock::NowMs() + static_cast<double>(ticks_ - 1) * tickMs_);
    }
    // The chip's count restarts at each change, and at each tick while a test holds the clock
    // without a count, which may last longer than a chip with a short fixed time (an nVidia
    // chipset's 4.1 s) counts. A machine that hangs stops this thread with it, and the chip
    // then resets it.
    if (kicked || !countDown_.load()) {
      const bool ok = RestartChip(std::nullopt);
      if (kicked) {
        const std::lock_guard lock(kickMutex_);
        ++kicksServed_;
        lastKickOk_ = ok;
        kickServed_.NotifyAll();
      }
    }
    if (!countDown_.load() || os::Clock::NowMs() < endMs_.load()) continue;
    const std::lock_guard lock(kickMutex_);
    // A change came in while the count ran out, or its write has not been made yet.
    if (kickPending_ || holding_) continue;
    ending_ = true;
    break;
  }
  {
    const std::lock_guard lock(kickMutex_);
    ending_ = true;
    kickServed_.NotifyAll();
  }
  StopAndClear();
  running_.store(false);
}

// ---- Heartbeat --------------------------------------------------------------------------------

ClockWatchdogThread2::ClockWatchdogThread2(clocks::GuardedClock& chip, InWatchWriter writeInWatch,
                                           int32_t ticks, int32_t tickMs)
    : ClockWatchdogBase(chip, std::move(writeInWatch)),
      periodMs_(std::max(ticks, 1) * std::max(tickMs, 1)) {}

ClockWatchdogThread2::~ClockWatchdogThread2() {
  StopNow();
}

bool ClockWatchdogThread2::Beat() {
  return RestartChip(HeartbeatWatchdogSeconds(periodMs_));
}

void ClockWatchdogThread2::Execute() {
  const os::PeriodicTimer timer(periodMs_, [this] { wake_.Set(); });
  // The first beat at once: the chip guards the program from its start, not one period later.
  const bool armed = Record() && Beat();
  SignalArmed(armed);
  while (armed) {
    wake_.Wait();
    if (Terminated()) break;
    // A beat that failed is tried again at the next one; the chip's time is two periods.
    (void)Beat();
  }
  StopAndClear();
}

}  // namespace platform
