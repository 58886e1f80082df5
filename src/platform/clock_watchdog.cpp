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

ClockWatchdogThread::ClockWatchdogThread(clocks::I2cClockGenIo& chip, InWatchWriter writeInWatch,
                                         int32_t ticks, int32_t tickMs)
    : ClockWatchdogBase(chip, std::move(writeInWatch)),
      ticks_(std::max(ticks, 1)),
      tickMs_(std::max(tickMs, 1)) {}

ClockWatchdogThread::~ClockWatchdogThread() {
  StopNow();
}

bool ClockWatchdogThread::Kick(bool countDown) {
  const std::lock_guard lock(kickMutex_);
  if (ending_ || !running_.load()) return false;
  countDown_.store(countDown);
  kickPending_ = true;
  wake_.Set();
  return true;
}

double ClockWatchdogThread::QuietLeftMs() const {
  return std::max(0.0, endMs_.load() - os::Clock::NowMs());
}

void ClockWatchdogThread::Execute() {
  running_.store(true);
  // A chip that does not answer here is not a reason to leave the change unrecorded: the record
  // is what lets the next start recover.
  if (Record()) {
    // Off first: a count an earlier run left running (it died during a change) starts again
    // from the full time rather than going on from where it was.
    (void)chip_.EnableWatchdog(false);
    (void)chip_.SetWatchdogTime(kChangeWatchdogSeconds);
    (void)chip_.EnableWatchdog(true);
  }
  SignalArmed();

  // The quiet periods are counted on the clock, not by wake-ups: a thread that wakes late on
  // a loaded machine must not stretch them past the chip's own time.
  endMs_.store(os::Clock::NowMs() + static_cast<double>(ticks_) * tickMs_);
  for (;;) {
    const double left = endMs_.load() - os::Clock::NowMs();
    const auto tick = static_cast<double>(tickMs_);
    wake_.Wait(countDown_.load() ? std::clamp(left, 0.0, tick) : tick);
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
    // Off and on again restarts the chip's count from its full time: at each change, and at
    // each tick while a test holds the clock without a count, which may last longer than a
    // chip with a short fixed time (an nVidia chipset's 4.1 s) counts. A machine that hangs
    // stops this thread with it, and the chip then resets it.
    if (kicked || !countDown_.load()) {
      (void)chip_.EnableWatchdog(false);
      (void)chip_.EnableWatchdog(true);
    }
    if (!countDown_.load() || os::Clock::NowMs() < endMs_.load()) continue;
    const std::lock_guard lock(kickMutex_);
    if (kickPending_) continue;  // a change came in while the count ran out
    ending_ = true;
    break;
  }
  {
    const std::lock_guard lock(kickMutex_);
    ending_ = true;
  }
  StopAndClear();
  running_.store(false);
}

// ---- Heartbeat --------------------------------------------------------------------------------

ClockWatchdogThread2::ClockWatchdogThread2(clocks::I2cClockGenIo& chip, InWatchWriter writeInWatch,
                                           int32_t ticks, int32_t tickMs)
    : ClockWatchdogBase(chip, std::move(writeInWatch)),
      periodMs_(std::max(ticks, 1) * std::max(tickMs, 1)) {}

ClockWatchdogThread2::~ClockWatchdogThread2() {
  StopNow();
}

void ClockWatchdogThread2::Beat() {
  (void)chip_.EnableWatchdog(false);
  (void)chip_.SetWatchdogTime(HeartbeatWatchdogSeconds(periodMs_));
  (void)chip_.EnableWatchdog(true);
}

void ClockWatchdogThread2::Execute() {
  const os::PeriodicTimer timer(periodMs_, [this] { wake_.Set(); });
  // The first beat at once: the chip guards the program from its start, not one period later.
  if (Record()) Beat();
  SignalArmed();
  for (;;) {
    wake_.Wait();
    if (Terminated()) break;
    Beat();
  }
  StopAndClear();
}

}  // namespace platform
