/*
 * Implements the os synchronisation objects on top of ConditionVariable, which sends each wait
 * either to simulated time's wait queue or to a std::condition_variable timed on the clock's
 * scale. Mutex, Semaphore, TimedRecursiveLock and AutoResetEvent keep their state under a
 * std::mutex, wait through ConditionVariable::Wait with a predicate that rereads that state, and
 * notify only after letting the std::mutex go.
 */
#include "os/sync.h"

#include "os/clock.h"

namespace os {

// ---- ConditionVariable

double ConditionVariable::NowMs() {
  return Clock::NowMs();
}

void ConditionVariable::WaitOnce(std::unique_lock<std::mutex>& lock, double timeoutMs) {
  if (Clock::Simulated()) {
    (void)detail::Wait(&simulated_, &lock, timeoutMs);
    return;
  }
  if (timeoutMs < 0.0) {
    real_.wait(lock);
    return;
  }
  // The real wait is worked out from the scale at each wait, so that a change of scale is
  // followed; a little beyond the deadline, so that the caller finds it passed.
  real_.wait_for(lock, Clock::ToReal(timeoutMs) + std::chrono::microseconds(10));
}

void ConditionVariable::NotifyOne() {
  if (Clock::Simulated())
    detail::Notify(simulated_, false);
  else
    real_.notify_one();
}

void ConditionVariable::NotifyAll() {
  if (Clock::Simulated())
    detail::Notify(simulated_, true);
  else
    real_.notify_all();
}

// ---- Mutex

void Mutex::lock() {
  std::unique_lock lock(mutex_);
  // The predicate is tested under mutex_, so an unlock between the test and the wait cannot be
  // missed: the waiter is already queued when mutex_ is given up.
  free_.Wait(lock, [this] { return !locked_; });
  locked_ = true;
}

bool Mutex::try_lock() {
  const std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::unlock() {
  {
    const std::lock_guard lock(mutex_);
    locked_ = false;
  }
  free_.NotifyOne();
}

// ---- Semaphore

Semaphore::Semaphore(int32_t initial, int32_t maximum) : count_(initial), maximum_(maximum) {}

bool Semaphore::Acquire(double timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!cv_.Wait(lock, timeoutMs, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

bool Semaphore::Release() {
  {
    std::lock_guard lock(mutex_);
    if (count_ >= maximum_) return false;
    ++count_;
  }
  cv_.NotifyOne();
  return true;
}

// ---- TimedRecursiveLock

bool TimedRecursiveLock::TryLockFor(double timeoutMs) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  // Tickets give the order of arrival: with tickets 3 and 4 waiting, 4 may not take the lock
  // before 3 even when it is woken first.
  const uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  const bool mine =
      cv_.Wait(lock, timeoutMs, [&] { return depth_ == 0 && waiting_.front() == ticket; });
  // The ticket leaves the line whether the wait succeeded or timed out, so a waiter that gave up
  // never blocks the front.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (!mine) {
    // The next in line may be free to go now that this one leaves the line.
    lock.unlock();
    // All are woken because only the waiter whose ticket is now at the front may go, and a single
    // notification could wake another.
    cv_.NotifyAll();
    return false;
  }
  owner_ = self;
  depth_ = 1;
  return true;
}

void TimedRecursiveLock::Unlock() {
  {
    std::lock_guard lock(mutex_);
    // An unlock by a thread that does not hold the lock, or of a free lock, changes nothing.
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
  }
  cv_.NotifyAll();
}

bool TimedRecursiveLock::HeldByCaller() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

// ---- AutoResetEvent

void AutoResetEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  cv_.NotifyOne();
}

bool AutoResetEvent::Wait(double timeoutMs) {
  std::unique_lock lock(mutex_);
  // Only one waiter sees the signal before clearing it, and several Sets before a Wait count as
  // one.
  if (!cv_.Wait(lock, timeoutMs, [this] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

}  // namespace os
