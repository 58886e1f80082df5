// Semaphores and auto-reset events with timed waits on the scaled clock.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace os {

inline constexpr double kInfinite = -1.0;

class Semaphore {
 public:
  Semaphore(int32_t initial, int32_t maximum);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one count; waits up to `timeoutMs` scaled milliseconds (kInfinite: no limit).
  bool Acquire(double timeoutMs = kInfinite);
  // Returns one count; false when the count is already at its maximum.
  bool Release();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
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

  // Takes the lock, waiting up to `timeoutMs` scaled milliseconds for another holder to let it
  // go; at once when the calling thread holds it already.
  [[nodiscard]] bool TryLockFor(double timeoutMs);
  // Gives up one hold of the calling thread.
  void Unlock();
  // Whether the calling thread holds the lock.
  bool HeldByCaller() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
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
  // True when signalled within `timeoutMs` scaled milliseconds (kInfinite: no limit).
  bool Wait(double timeoutMs = kInfinite);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace os
