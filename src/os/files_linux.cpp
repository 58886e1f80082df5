#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "os/files.h"
#include "os/unique_fd.h"

namespace os {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// Links followed before giving up, as the kernel's own limit for one path lookup.
constexpr int kMaxLinkHops = 40;

// Names tried for a temporary file before giving up (another process may use the same one).
constexpr unsigned kMaxTemporaryNames = 100;

// Permission bits a new file keeps from the one it replaces (with set-ID and sticky bits).
constexpr mode_t kModeBits = 07777;
// Permission bits of a new file where there was none (less the process's umask).
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

// A writer locks its temporary file right after creating it and holds the lock until the
// rename. A temporary file that nobody holds locked and that has not been modified for this
// long belongs to a writer that was killed; the age covers the moment between creating the
// file and locking it.
constexpr int64_t kStaleTemporaryNs = 10 * kNsPerSecond;

// The infix of temporary-file names: TARGET.tmp.PID.SERIAL.
constexpr std::string_view kTemporaryInfix = ".tmp.";

// Reads are done in pieces of this size past the size the file had when it was opened.
constexpr size_t kReadChunk = 64 * 1024;

std::string ErrorText(int error) {
  return std::strerror(error);
}

int64_t Ns(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * kNsPerSecond + static_cast<int64_t>(t.tv_nsec);
}

FileStamp StampFrom(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim)};
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether a file or folder of owner `uid` is one this process may trust: its own, or root's.
bool TrustedOwner(uid_t uid) {
  return uid == geteuid() || uid == 0;
}

// The path a write replaces: `path` with every symbolic link followed to its target. Empty, with
// `why` set, when the write must not go ahead:
// - a link belongs to another user, or lies in a folder of another user's: whoever may plant a
//   link there could point this process's write (as root, at any file) wherever they liked, so
//   a link is followed only when the link and its folder are this user's or root's, as the
//   kernel's protected_symlinks rule does for shared folders;
// - a link points at nothing: a file is never created through a link, where its name and place
//   are chosen by whoever made the link;
// - a link cannot be read, or links loop.
std::string FollowLinks(const std::string& path, std::string& why) {
  std::string p = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT && hop == 0) return p;
      why = errno == ENOENT ? "it is a symbolic link to a file that does not exist"
                            : ErrorText(errno);
      return {};
    }
    if (!S_ISLNK(st.st_mode)) return p;
    struct stat folder;
    if (!TrustedOwner(st.st_uid)) {
      why = "it is a symbolic link of another user's (uid " + std::to_string(st.st_uid) + ")";
      return {};
    }
    if (stat(DirectoryOf(p).c_str(), &folder) != 0 || !TrustedOwner(folder.st_uid)) {
      why = "it is a symbolic link in a folder of another user's";
      return {};
    }
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(p.c_str(), target.data(), target.size());
    if (n < 0) {
      why = ErrorText(errno);
      return {};
    }
    // A link that grew since lstat: read again on the next hop.
    if (static_cast<size_t>(n) >= target.size()) continue;
    target.resize(static_cast<size_t>(n));
    p = target.front() == '/' ? target : DirectoryOf(p) + "/" + target;
  }
  why = ErrorText(ELOOP);
  return {};
}

// Whether `name` is a temporary file of a write to `target`: TARGET.tmp.DIGITS.DIGITS.
bool IsTemporaryName(std::string_view name, std::string_view target) {
  if (name.size() <= target.size() + kTemporaryInfix.size()) return false;
  if (name.substr(0, target.size()) != target) return false;
  name.remove_prefix(target.size());
  if (name.substr(0, kTemporaryInfix.size()) != kTemporaryInfix) return false;
  name.remove_prefix(kTemporaryInfix.size());
  const auto IsDigits = [](std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  const auto dot = name.find('.');
  return dot != std::string_view::npos && IsDigits(name.substr(0, dot)) &&
         IsDigits(name.substr(dot + 1));
}

// Removes the temporary files of writes to `target` in `directory` that a killed writer left:
// those that nobody holds locked and that have not changed for a while. Best effort: what
// cannot be listed, opened or locked stays.
void RemoveStaleTemporaries(const std::string& directory, const std::string& target) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
  if (!dir) return;
  const int dirFd = dirfd(dir.get());
  while (const dirent* entry = readdir(dir.get())) {
    if (!IsTemporaryName(entry->d_name, target)) continue;
    UniqueFd fd(
        openat(dirFd, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) continue;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (FileClockNs() - Ns(st.st_mtim) < kStaleTemporaryNs) continue;
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
    // Remove the name only while it still names the file that was found unlocked.
    struct stat now;
    if (fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      unlinkat(dirFd, entry->d_name, 0);
  }
}

// Flushes a directory's entries (the rename) to the disk. A directory that may be searched but
// not opened cannot be flushed and is left so; file systems without directory flushes report
// EINVAL.
int FlushDirectory(const std::string& directory) {
  UniqueFd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return 0;
  if (fsync(dir.Get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

int64_t FileClockNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StampFrom(st);
}

FileRead ReadRegularFile(const std::string& path, size_t maxBytes) {
  FileRead r;
  const auto Fail = [&r](ReadStatus status, int error) {
    r.status = status;
    r.reason = status == ReadStatus::kUnreadable ? ErrorText(error) : std::string();
    r.content.clear();
    return r;
  };
  const auto Missing = [](int error) { return error == ENOENT; };

  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return Fail(Missing(errno) ? ReadStatus::kMissing : ReadStatus::kUnreadable, errno);
  if (!S_ISREG(st.st_mode)) return Fail(ReadStatus::kNotRegular, 0);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Fail(ReadStatus::kTooLarge, 0);

  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid())
    return Fail(Missing(errno) ? ReadStatus::kMissing : ReadStatus::kUnreadable, errno);
  // The path may have been replaced by something else between stat and open.
  if (fstat(fd.Get(), &st) != 0) return Fail(ReadStatus::kUnreadable, errno);
  if (!S_ISREG(st.st_mode)) return Fail(ReadStatus::kNotRegular, 0);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Fail(ReadStatus::kTooLarge, 0);
  r.stamp = StampFrom(st);

  // Read to the end, which may lie past the size seen above when someone appends meanwhile.
  r.content.resize(static_cast<size_t>(st.st_size) + kReadChunk);
  size_t done = 0;
  for (;;) {
    if (done == r.content.size()) {
      if (done > maxBytes) return Fail(ReadStatus::kTooLarge, 0);
      r.content.resize(done + kReadChunk);
    }
    const ssize_t n = read(fd.Get(), r.content.data() + done, r.content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ReadStatus::kUnreadable, errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > maxBytes) return Fail(ReadStatus::kTooLarge, 0);
  r.content.resize(done);
  r.status = ReadStatus::kRead;
  return r;
}

FileWrite ReplaceFile(const std::string& path, std::string_view content, bool durable) {
  FileWrite w;
  const auto Fail = [&w](std::string reason) {
    w.error = std::move(reason);
    return w;
  };

  std::string why;
  const std::string target = FollowLinks(path, why);
  if (target.empty()) return Fail(why);
  struct stat old;
  const bool exists = stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return Fail(ErrorText(errno));
  if (exists) {
    if (!S_ISREG(old.st_mode)) return Fail("it is not a regular file");
    // The user made it read-only; the rename would replace it even so, and a privileged
    // process would not be stopped by the permission check below.
    if ((old.st_mode & kAnyWriteBit) == 0) return Fail("it is read-only");
    if (access(target.c_str(), W_OK) != 0) return Fail(ErrorText(errno));
  }

  const std::string directory = DirectoryOf(target);
  const std::string name = NameOf(target);
  RemoveStaleTemporaries(directory, name);

  static std::atomic<unsigned> serial{0};
  std::string temporary;
  int raw = -1;
  for (unsigned attempt = 0; attempt < kMaxTemporaryNames && raw < 0; ++attempt) {
    temporary = directory + "/" + name + std::string(kTemporaryInfix) + std::to_string(getpid()) +
                "." + std::to_string(serial.fetch_add(1));
    raw = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               exists ? (old.st_mode & kModeBits) : kNewFileMode);
    if (raw < 0 && errno != EEXIST) return Fail(ErrorText(errno));
  }
  if (raw < 0) return Fail(ErrorText(EEXIST));
  UniqueFd fd(raw);
  const auto Abandon = [&](int cause) {
    unlink(temporary.c_str());
    return Fail(ErrorText(cause));
  };

  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return Abandon(errno);
  if (exists) {
    // Owner first: a change of owner clears the set-ID bits that fchmod then restores. Only a
    // privileged process may give the file away; for any other the new file stays its own.
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
      // Not allowed: the new file stays the process's own.
    }
    // The mode given to open lost the bits of the umask.
    if (fchmod(fd.Get(), old.st_mode & kModeBits) != 0) return Abandon(errno);
  }
  if (!WriteAll(fd.Get(), content)) return Abandon(errno);
  if (durable && fsync(fd.Get()) != 0) return Abandon(errno);
  // Renamed while still locked, so the file is never found unlocked under its temporary name.
  if (rename(temporary.c_str(), target.c_str()) != 0) return Abandon(errno);
  // The stamp after the rename, which sets the change time on some file systems.
  struct stat written;
  if (fstat(fd.Get(), &written) != 0) return Fail(ErrorText(errno));
  if (!fd.Close()) return Fail(ErrorText(errno));
  w.stamp = StampFrom(written);
  if (durable) {
    if (const int e = FlushDirectory(directory); e != 0) return Fail(ErrorText(e));
  }
  return w;
}

std::optional<std::string> ReadFile(const std::string& path) {
  FileRead r = ReadRegularFile(path);
  if (r.status != ReadStatus::kRead) return std::nullopt;
  return std::move(r.content);
}

bool WriteFileAtomic(const std::string& path, const std::string& content, bool durable) {
  return static_cast<bool>(ReplaceFile(path, content, durable));
}

std::string MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int e = errno;
  struct stat st {};
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return e == EEXIST ? "it exists and is not a directory" : std::strerror(e);
}

}  // namespace os
