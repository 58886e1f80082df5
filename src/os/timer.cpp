#include "os/timer.h"

#include <algorithm>

#include "os/clock.h"
#include "os/thread.h"

namespace os {

PeriodicTimer::PeriodicTimer(double periodMs, std::function<void()> onExpiry)
    : periodMs_(std::max(periodMs, 1.0)), onExpiry_(std::move(onExpiry)) {
  thread_ = StartParticipatingThread("os::PeriodicTimer", [this] { Run(); });
}

PeriodicTimer::~PeriodicTimer() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void PeriodicTimer::Run() {
  double next = Clock::NowMs() + periodMs_;
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.Wait(lock, std::max(0.0, next - Clock::NowMs()), [this] { return stop_; });
    if (stop_) return;
    lock.unlock();
    onExpiry_();
    lock.lock();
    next += periodMs_;
    // A call that overran whole periods does not make up for them with a burst.
    next = std::max(next, Clock::NowMs());
  }
}

}  // namespace os
