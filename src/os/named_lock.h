// Named locks that any process of the machine can hold: the single-instance guard and the
// sibling-utility guard. A lock is released when its holder closes it or ends, however it ends.
#pragma once

#include <memory>
#include <string>

namespace os {

class NamedLock {
 public:
  // Takes the lock `name`; null when another holder has it or it cannot be created.
  static std::unique_ptr<NamedLock> TryAcquire(const std::string& name);
  // True when some other holder has the lock now.
  static bool IsHeld(const std::string& name);

  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Where the lock files live: $VELOTUNE_LOCK_DIR, else /tmp.
  static std::string Directory();

 private:
  explicit NamedLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace os
