#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "os/named_lock.h"
#include "os/unique_fd.h"

namespace os {
namespace {

// The folders for machine-wide lock files when $VELOTUNE_LOCK_DIR names none: the system's own
// folder for them, then the one every system has.
constexpr std::string_view kSystemLockFolders[] = {"/run/lock", "/tmp"};
constexpr const char* kLockDirVariable = "VELOTUNE_LOCK_DIR";
constexpr const char* kLockFileSuffix = ".lock";

// Readable and writable by every user, so that a copy run by any user can open and lock it.
constexpr mode_t kLockFileMode = 0666;

// Every open of a lock file. Reading is all that flock needs, so a lock file that another user
// created with a narrower mode can still be locked. O_NONBLOCK keeps the open of a FIFO with no
// writer from waiting forever and changes nothing for a regular file.
constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Opening the file, and creating it with O_EXCL when it is missing, races with another process
// that creates or removes it in between; each round ends in a file or in a definite error
// unless the race repeats, and a few rounds settle any real one.
constexpr int kOpenRounds = 3;
// A non-blocking flock never waits, but a signal may still interrupt the call.
constexpr int kInterruptedRetries = 3;

// Room for one passwd entry when the system states no size.
constexpr long kPasswdBufferSize = 4096;

std::string FolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

std::string UserName(uid_t uid) {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(hint > 0 ? hint : kPasswdBufferSize));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return std::string("user ") + found->pw_name;
  return "user " + std::to_string(uid);
}

const char* StepVerb(LockStep step) {
  switch (step) {
    case LockStep::kOpen:
      return "open";
    case LockStep::kCreate:
      return "create";
    case LockStep::kLock:
      return "lock";
  }
  return "take";
}

LockAttempt Failed(std::string sentence) {
  LockAttempt a;
  a.status = LockStatus::kFailed;
  a.error = std::move(sentence);
  return a;
}

// What stands at the lock path when it is no regular file.
std::string WrongTypeSentence(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return "The lock path " + path + " is a folder, not a file.";
  return "The lock path " + path + " is not a regular file.";
}

}  // namespace

std::string LockFailureSentence(const std::string& path, LockStep step, int error) {
  const std::string head =
      std::string("Cannot ") + StepVerb(step) + " the lock file " + path + ": ";
  const std::string folder = FolderOf(path);
  struct stat st {};
  switch (error) {
    case ENOENT:
      if (stat(folder.c_str(), &st) != 0 && errno == ENOENT)
        return head + "the folder " + folder + " does not exist.";
      // O_EXCL finds the link and open finds no file behind it.
      if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return head + "it is a link to a file that does not exist.";
      break;
    case ENOTDIR:
      if (stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return head + folder + " is not a folder.";
      return head + "a part of its path is not a folder.";
    case EACCES:
    case EPERM:
      if (step == LockStep::kOpen && stat(path.c_str(), &st) == 0 && st.st_uid != geteuid())
        return head + "it belongs to " + UserName(st.st_uid) + ", who has not let others read it.";
      if (step == LockStep::kCreate &&
          faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return head + "this user may not create files in the folder " + folder + ".";
      break;
    case EROFS:
      return head + "the folder " + folder + " is on a read-only file system.";
    default:
      break;
  }
  return head + std::strerror(error) + ".";
}

std::string FirstWritableFolder(std::span<const std::string_view> folders) {
  for (const std::string_view f : folders) {
    const std::string folder(f);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
      return folder;
  }
  return folders.empty() ? std::string() : std::string(folders.back());
}

std::string NamedLock::Directory() {
  const char* dir = std::getenv(kLockDirVariable);
  if (dir && *dir) return dir;
  return FirstWritableFolder(kSystemLockFolders);
}

std::string NamedLock::PathFor(const std::string& name) {
  return Directory() + "/" + name + kLockFileSuffix;
}

LockAttempt NamedLock::Acquire(const std::string& path) {
  // Open first, and create only what is missing: an O_CREAT open of an existing file that
  // another user owns in a shared sticky folder is refused under fs.protected_regular, even to
  // root, although the file itself would let us lock it.
  int opened = -1;
  for (int round = 0; round < kOpenRounds && opened < 0; ++round) {
    opened = open(path.c_str(), kOpenFlags);
    if (opened >= 0) break;
    if (errno != ENOENT) return Failed(LockFailureSentence(path, LockStep::kOpen, errno));
    opened = open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kLockFileMode);
    if (opened >= 0) {
      // The umask has narrowed the new file's mode. Widening it here, on the file this call
      // created, leaves the process-wide umask alone for the other threads; should the file
      // system refuse, the lock still holds, and another user's copy says whose file it is.
      (void)fchmod(opened, kLockFileMode);
      break;
    }
    if (errno != EEXIST) return Failed(LockFailureSentence(path, LockStep::kCreate, errno));
  }
  if (opened < 0) return Failed(LockFailureSentence(path, LockStep::kOpen, ENOENT));
  UniqueFd fd(opened);

  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return Failed(LockFailureSentence(path, LockStep::kOpen, errno));
  if (!S_ISREG(st.st_mode)) return Failed(WrongTypeSentence(path, st.st_mode));

  int rc = 0;
  int tries = 0;
  do {
    rc = flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR && ++tries < kInterruptedRetries);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return Failed(LockFailureSentence(path, LockStep::kLock, errno));
    LockAttempt held;
    held.status = LockStatus::kHeldByAnother;
    return held;
  }
  LockAttempt taken;
  taken.status = LockStatus::kAcquired;
  taken.lock = std::unique_ptr<NamedLock>(new NamedLock(fd.Release()));
  return taken;
}

bool NamedLock::IsHeldAt(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), kOpenFlags));
  if (fd.Get() < 0) return false;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A shared lock is refused only while someone holds the exclusive one; one granted here ends
  // with the close.
  return flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::unique_ptr<NamedLock> NamedLock::TryAcquire(const std::string& name) {
  return Acquire(PathFor(name)).lock;
}

bool NamedLock::IsHeld(const std::string& name) {
  return IsHeldAt(PathFor(name));
}

NamedLock::~NamedLock() {
  close(fd_);
}

}  // namespace os
