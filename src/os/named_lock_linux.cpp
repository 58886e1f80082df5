#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "os/named_lock.h"

namespace os {
namespace {

int OpenLockFile(const std::string& name) {
  const std::string path = NamedLock::Directory() + "/" + name + ".lock";
  // Readable by every user so that a copy started by another user still sees the lock.
  const mode_t old = umask(0);
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  umask(old);
  return fd;
}

}  // namespace

std::string NamedLock::Directory() {
  const char* dir = std::getenv("VELOTUNE_LOCK_DIR");
  return (dir && *dir) ? dir : "/tmp";
}

std::unique_ptr<NamedLock> NamedLock::TryAcquire(const std::string& name) {
  const int fd = OpenLockFile(name);
  if (fd < 0) return nullptr;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<NamedLock>(new NamedLock(fd));
}

bool NamedLock::IsHeld(const std::string& name) {
  const int fd = OpenLockFile(name);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

NamedLock::~NamedLock() {
  close(fd_);
}

}  // namespace os
