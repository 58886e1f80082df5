// Locks, condition variables, semaphores and auto-reset events whose waits go through os::Clock:
// timed on its scale, and seen by simulated time (os/sim_time.h) as waits on the clock.
//
// A std::mutex may guard a short section that never waits; a lock that is held while its holder
// waits (a clock change, a settle delay, a hung machine's wait for its reset) is an os::Mutex or
// a TimedRecursiveLock, so that the threads queued behind it count as waiting.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "os/sim_time.h"

namespace os {

inline constexpr double kInfinite = -1.0;

// A condition variable over a std::mutex whose waits are on os::Clock.
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Waits until `ready` holds or `timeoutMs` (kInfinite: no limit) of clock time has passed;
  // `lock` holds the mutex that guards what `ready` reads. False when the time ran out first.
  template <typename Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, double timeoutMs, Pred ready) {
    if (timeoutMs < 0.0) {
      while (!ready()) WaitOnce(lock, kInfinite);
      return true;
    }
    const double end = NowMs() + timeoutMs;
    while (!ready()) {
      const double left = end - NowMs();
      if (left <= 0.0) return false;
      WaitOnce(lock, left);
    }
    return true;
  }
  template <typename Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred ready) {
    (void)Wait(lock, kInfinite, ready);
  }
  void NotifyOne();
  void NotifyAll();

 private:
  // One wait: until a notification, `timeoutMs` or (on real time) a spurious wake-up.
  void WaitOnce(std::unique_lock<std::mutex>& lock, double timeoutMs);
  static double NowMs();

  std::condition_variable real_;
  detail::WaitQueue simulated_;
};

// A mutex whose waiters wait on the clock: for a lock held across waits. Meets the standard's
// Lockable requirements (std::lock_guard, std::unique_lock).
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  ConditionVariable free_;
  bool locked_ = false;
};

class Semaphore {
 public:
  Semaphore(int32_t initial, int32_t maximum);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one count; waits up to `timeoutMs` milliseconds (kInfinite: no limit).
  bool Acquire(double timeoutMs = kInfinite);
  // Returns one count; false when the count is already at its maximum.
  bool Release();

 private:
  std::mutex mutex_;
  ConditionVariable cv_;
  int32_t count_;
  const int32_t maximum_;
};

// Holds a semaphore of count one for a scope.
class SemaphoreGuard {
 public:
  explicit SemaphoreGuard(Semaphore* s) : s_(s) {
    if (s_) s_->Acquire();
  }
  ~SemaphoreGuard() {
    if (s_) s_->Release();
  }
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

 private:
  Semaphore* s_;
};

// A lock that the thread holding it may take again (a chip operation that holds its bus across
// a sequence calls transfers that take the bus too). Taking it is timed: a lock that stays
// held past the bound is a failure for the caller, never a hang. Waiters take it in the order
// they came, so that a thread that takes it again and again (a clock change's steps) cannot
// starve another (a monitor's reading) into its time-out.
class TimedRecursiveLock {
 public:
  TimedRecursiveLock() = default;
  TimedRecursiveLock(const TimedRecursiveLock&) = delete;
  TimedRecursiveLock& operator=(const TimedRecursiveLock&) = delete;

  // Takes the lock, waiting up to `timeoutMs` milliseconds for another holder to let it go; at
  // once when the calling thread holds it already.
  [[nodiscard]] bool TryLockFor(double timeoutMs);
  // Gives up one hold of the calling thread.
  void Unlock();
  // Whether the calling thread holds the lock.
  bool HeldByCaller() const;

 private:
  mutable std::mutex mutex_;
  ConditionVariable cv_;
  std::thread::id owner_;
  int depth_ = 0;
  // Tickets of the waiting threads, first come first served.
  uint64_t nextTicket_ = 0;
  std::deque<uint64_t> waiting_;
};

// Created unsignalled. A successful wait consumes the signal.
class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void Set();
  // True when signalled within `timeoutMs` milliseconds (kInfinite: no limit).
  bool Wait(double timeoutMs = kInfinite);

 private:
  std::mutex mutex_;
  ConditionVariable cv_;
  bool signalled_ = false;
};

}  // namespace os
