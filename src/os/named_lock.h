// Locks that any process of the machine can hold: the single-instance guard and the
// sibling-utility guard. A lock is a file that its holder keeps locked; it is released when its
// holder closes it or ends, however it ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace os {

class NamedLock;

// What came of an attempt to take a lock.
enum class LockStatus {
  kAcquired,       // this process holds it now
  kHeldByAnother,  // another holder has it: another running copy, or another Acquire here
  kFailed,         // it could not be taken at all
};

struct LockAttempt {
  LockStatus status = LockStatus::kFailed;
  std::unique_ptr<NamedLock> lock;  // the held lock, when acquired
  std::string error;                // when failed: one sentence that names the path
};

// The step of taking a lock file that failed.
enum class LockStep {
  kOpen,    // opening the existing file
  kCreate,  // creating it
  kLock,    // locking the open file
};

// Why taking the lock file `path` failed at `step` with `error` (an errno value), as one
// sentence that names the path. It looks at the path and its folder as they are now, to say
// what the error number alone does not: a missing folder, a file that belongs to another user,
// a folder that refuses new files.
std::string LockFailureSentence(const std::string& path, LockStep step, int error);

class NamedLock {
 public:
  // Takes the lock whose file is `path`. A missing file is created readable by its owner alone
  // (mode 0600): flock needs only an open descriptor, so a file others may open is a lock others
  // may hold. An existing one is opened as it is, never created over (which the kernel's
  // fs.protected_regular would refuse for a file of another user in a shared folder), and never
  // through a symbolic link. A lock held by a process of another user fails, saying whose.
  // Never waits for a holder.
  static LockAttempt Acquire(const std::string& path);
  // True when some other holder (another process, or another Acquire of this one) has the lock
  // file `path` now. Creates nothing.
  static bool IsHeldAt(const std::string& path);

  // The folder for the machine's lock files: $VELOTUNE_LOCK_DIR when set, else /run/velotune,
  // root's (mode 0755), made by the first Acquire there and refused when others may write in it.
  static std::string Directory();
  // The lock file of the lock called `name`: <Directory()>/<name>.lock.
  static std::string PathFor(const std::string& name);

  // The lock called `name`; null when another holder has it or it cannot be taken.
  static std::unique_ptr<NamedLock> TryAcquire(const std::string& name);
  // True when some other holder has the lock called `name` now.
  static bool IsHeld(const std::string& name);

  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  explicit NamedLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace os
