#include "os/sync.h"

#include "os/clock.h"

namespace os {
namespace {

// Waits on `cv` until `ready` holds or the scaled timeout passes. The real-time wait is
// recomputed each round so that a change of time scale is followed.
template <typename Pred>
bool WaitScaled(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double timeoutMs,
                Pred ready) {
  if (timeoutMs < 0.0) {
    cv.wait(lock, ready);
    return true;
  }
  const double end = Clock::NowMs() + timeoutMs;
  while (!ready()) {
    const double left = end - Clock::NowMs();
    if (left <= 0.0) return false;
    cv.wait_for(lock, Clock::ToReal(left) + std::chrono::microseconds(10));
  }
  return true;
}

}  // namespace

Semaphore::Semaphore(int32_t initial, int32_t maximum) : count_(initial), maximum_(maximum) {}

bool Semaphore::Acquire(double timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!WaitScaled(cv_, lock, timeoutMs, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

bool Semaphore::Release() {
  {
    std::lock_guard lock(mutex_);
    if (count_ >= maximum_) return false;
    ++count_;
  }
  cv_.notify_one();
  return true;
}

bool TimedRecursiveLock::TryLockFor(double timeoutMs) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  const uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  const bool mine =
      WaitScaled(cv_, lock, timeoutMs, [&] { return depth_ == 0 && waiting_.front() == ticket; });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (!mine) {
    // The next in line may be free to go now that this one leaves the line.
    cv_.notify_all();
    return false;
  }
  owner_ = self;
  depth_ = 1;
  return true;
}

void TimedRecursiveLock::Unlock() {
  {
    std::lock_guard lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
  }
  cv_.notify_all();
}

bool TimedRecursiveLock::HeldByCaller() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void AutoResetEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_one();
}

bool AutoResetEvent::Wait(double timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!WaitScaled(cv_, lock, timeoutMs, [this] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

}  // namespace os
