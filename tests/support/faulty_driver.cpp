/*
 * Serves FaultyDriver's requests: each waits while hung, reads count toward the armed failure,
 * matched writes are swallowed, and anything else goes to the wrapped driver.
 */
#include "support/faulty_driver.h"

namespace testsupport {

bool FaultyDriver::IsRead(uint32_t code) {
  return code == hw::kIoctlReadPortByte || code == hw::kIoctlReadPortDword ||
         code == hw::kIoctlReadPciWord || code == hw::kIoctlReadIndexed ||
         code == hw::kIoctlReadPhysMem;
}

bool FaultyDriver::Control(uint32_t code, std::span<uint8_t> buffer) {
  {
    std::unique_lock lock(mutex_);
    resumed_.Wait(lock, [this] { return !hung_; });
    if (IsRead(code)) {
      ++readsSinceArmed_;
      // After FailRead(2), the next two reads count 1 and 2, so the second fails; failAt_ of 0
      // never matches.
      if (failEvery_ || (failAt_ != 0 && readsSinceArmed_ == failAt_)) return false;
    } else if (swallow_ && swallow_(code, buffer)) {
      return true;
    }
  }
  // Called after the lock's scope ends, so a slow inner driver never blocks Hang or FailRead.
  return inner_->Control(code, buffer);
}

}  // namespace testsupport
