#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "os/named_lock.h"
#include "os/unique_fd.h"

namespace os {
namespace {

// The folder of the machine-wide lock files when $VELOTUNE_LOCK_DIR names none: one of root's
// that only root may write (the real hardware is root's alone), made at the first run.
constexpr const char* kSystemLockFolder = "/run/velotune";
constexpr mode_t kSystemLockFolderMode = 0755;
constexpr const char* kLockDirVariable = "VELOTUNE_LOCK_DIR";
constexpr const char* kLockFileSuffix = ".lock";

// Readable by its owner alone: flock needs nothing but an open descriptor, so a lock file that
// another user could open (even read-only) is one that user could hold, keeping the owner's
// runs out.
constexpr mode_t kLockFileMode = 0600;

// Every open of a lock file. O_NONBLOCK keeps the open of a FIFO with no writer from waiting
// forever and changes nothing for a regular file; O_NOFOLLOW refuses a symbolic link, which
// someone else could have planted to make this process create or hold a file of their choice.
constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// The kernel's table of file locks: "N: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> ...",
// the device numbers in hex (sscanf reads them with %x).
constexpr const char* kKernelLocks = "/proc/locks";

// Opening the file, and creating it with O_EXCL when it is missing, races with another process
// that creates or removes it in between; each round ends in a file or in a definite error
// unless the race repeats, and a few rounds settle any real one.
constexpr int kOpenRounds = 3;
// A non-blocking flock never waits, but a signal may still interrupt the call.
constexpr int kInterruptedRetries = 3;

// Room for one passwd entry when the system states no size.
constexpr long kPasswdBufferSize = 4096;

// The process that holds an flock on the file `st`, from the kernel's table of locks; 0 when it
// cannot be told.
pid_t LockHolder(const struct stat& st) {
  const std::unique_ptr<FILE, int (*)(FILE*)> locks(std::fopen(kKernelLocks, "re"), std::fclose);
  if (!locks) return 0;
  char line[256];
  while (std::fgets(line, sizeof line, locks.get())) {
    char kind[16], advisory[16], mode[16];
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    // Waiters are listed under the holder with "->" before their kind: they do not match.
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, advisory, mode, &pid, &major,
                    &minor, &inode) != 7)
      continue;
    if (std::string_view(kind) != "FLOCK" || inode != st.st_ino || major != ::major(st.st_dev) ||
        minor != ::minor(st.st_dev))
      continue;
    return static_cast<pid_t>(pid);
  }
  return 0;
}

// The owner of a process; nothing when it has gone or cannot be seen.
std::optional<uid_t> OwnerOfProcess(pid_t pid) {
  struct stat st {};
  if (pid <= 0 || stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// Makes the machine-wide lock folder when it is missing, and checks that it is root's (or this
// user's) and that nobody else may write in it. Nothing when it may be used; else why not.
std::optional<std::string> PrepareSystemFolder() {
  const std::string folder = kSystemLockFolder;
  if (mkdir(folder.c_str(), kSystemLockFolderMode) != 0 && errno != EEXIST)
    return "Cannot make the lock folder " + folder + ": " + std::strerror(errno) + ".";
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0)
    return "Cannot open the lock folder " + folder + ": " + std::strerror(errno) + ".";
  if (!S_ISDIR(st.st_mode)) return "The lock path " + folder + " is not a folder.";
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "The lock folder " + folder +
           " may be written by other users; remove it, and it is made again as root's.";
  return std::nullopt;
}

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
    case ELOOP:
      return head + "it is a symbolic link, and a lock file is never followed through one.";
    case EROFS:
      return head + "the folder " + folder + " is on a read-only file system.";
    default:
      break;
  }
  return head + std::strerror(error) + ".";
}

std::string NamedLock::Directory() {
  const char* dir = std::getenv(kLockDirVariable);
  if (dir && *dir) return dir;
  return kSystemLockFolder;
}

std::string NamedLock::PathFor(const std::string& name) {
  return Directory() + "/" + name + kLockFileSuffix;
}

LockAttempt NamedLock::Acquire(const std::string& path) {
  if (FolderOf(path) == kSystemLockFolder) {
    if (std::optional<std::string> why = PrepareSystemFolder()) return Failed(std::move(*why));
  }
  // Open first, and create only what is missing: an O_CREAT open of an existing file that
  // another user owns in a shared sticky folder is refused under fs.protected_regular, even to
  // root, although the file itself would let us lock it.
  int opened = -1;
  for (int round = 0; round < kOpenRounds && opened < 0; ++round) {
    opened = open(path.c_str(), kOpenFlags);
    if (opened >= 0) break;
    if (errno != ENOENT) return Failed(LockFailureSentence(path, LockStep::kOpen, errno));
    opened = open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kLockFileMode);
    if (opened >= 0) break;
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
    // A holder of another user's is no second copy of this user's: it keeps this user out.
    const pid_t holder = LockHolder(st);
    if (const std::optional<uid_t> owner = OwnerOfProcess(holder); owner && *owner != geteuid())
      return Failed("The lock file " + path + " is held by a process of " + UserName(*owner) +
                    " (pid " + std::to_string(holder) + "), not by a copy of this user's.");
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
