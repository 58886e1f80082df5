#include "os/timer.h"

#include <algorithm>
#include <chrono>

#include "os/clock.h"

namespace os {

PeriodicTimer::PeriodicTimer(double periodMs, std::function<void()> onExpiry)
    : periodMs_(std::max(periodMs, 1.0)), onExpiry_(std::move(onExpiry)) {
  thread_ = std::thread([this] { Run(); });
}

PeriodicTimer::~PeriodicTimer() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PeriodicTimer::Run() {
  double next = Clock::NowMs() + periodMs_;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The real wait is worked out again each round, so that a change of time scale is followed.
    while (!stop_) {
      const double left = next - Clock::NowMs();
      if (left <= 0.0) break;
      cv_.wait_for(lock, Clock::ToReal(left) + std::chrono::microseconds(10));
    }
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
