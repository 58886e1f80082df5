// Locks owned by the hardware resource they protect (an SMBus adapter, the Super I/O
// configuration port, a chipset PLL block). A thread takes one for a transfer, or through a
// scoped guard across a sequence that must not be split (M and N of one reading; arming a
// watchdog, writing a PLL and reading it back). Taking a lock is timed: a lock that another
// thread keeps past the bound is a failure for the caller, never a hang.
#pragma once

#include <utility>

#include "hw/result.h"
#include "os/sync.h"

namespace hw {

// The longest any hardware sequence keeps its resource (the longest is a chipset PLL's 500 ms
// relock), with a wide margin: a holder that stays longer has hung.
inline constexpr double kLockTimeoutMs = 10000.0;

class ResourceLock;

// One hold of a resource lock, given up at the end of its scope.
class [[nodiscard]] LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      Release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { Release(); }

 private:
  friend class ResourceLock;
  explicit LockGuard(os::TimedRecursiveLock* lock) : lock_(lock) {}
  void Release() {
    if (lock_) lock_->Unlock();
    lock_ = nullptr;
  }
  os::TimedRecursiveLock* lock_;
};

// The lock of one resource; the thread that holds it may take it again.
class ResourceLock {
 public:
  Result<LockGuard> Acquire(double timeoutMs = kLockTimeoutMs) {
    if (!lock_.TryLockFor(timeoutMs)) return Error::kLockTimeout;
    return LockGuard(&lock_);
  }
  bool HeldByCaller() const { return lock_.HeldByCaller(); }

 private:
  os::TimedRecursiveLock lock_;
};

}  // namespace hw
