#include "os/user_sockets_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/unique_fd.h"

namespace os::user_sockets {
namespace {

constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
constexpr std::string_view kSharedFolder = "/tmp/";

// Only this user may enter the folder or reach a socket in it.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kSocketMode = 0600;
constexpr mode_t kGroupOtherBits = 0077;

// Room for any datagram worth reading; a longer one is cut short, so it matches no content.
constexpr size_t kReceiveBytes = 64;
// Datagrams taken in one call at most, so that a sender that never stops cannot hold the
// caller; the rest wait for the next call.
constexpr int kMaxTakenPerCall = 256;

// The first character of the name a socket is bound under before it takes its own name: no
// window's or event's name starts with it, so a datagram never reaches a socket halfway bound.
constexpr char kBindingPrefix = '~';

// Sockets bound by this process so far; the count tells their binding names apart.
std::atomic<unsigned> g_socketsBound{0};

std::string ViaDescriptor(int fd, std::string_view name = {}) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!name.empty()) path.append("/").append(name);
  return path;
}

// The socket address of `path`; false when it does not fit.
bool AddressOf(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string ErrorText(int error) {
  return std::strerror(error);
}

std::string FolderPath(std::string_view name) {
  const char* runtime = std::getenv(kRuntimeDirVariable);
  if (runtime && *runtime) return std::string(runtime) + "/" + std::string(name);
  return std::string(kSharedFolder) + std::string(name) + "-" + std::to_string(geteuid());
}

int OpenFolder(const std::string& path, std::string_view noun, bool create, std::string& error) {
  const std::string named = std::string(noun) + " " + path;
  const std::string head = "The " + named + " ";
  if (create && mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    error = "Cannot create the " + named + ": " + ErrorText(errno) + ".";
    return -1;
  }
  struct stat seen {};
  if (lstat(path.c_str(), &seen) != 0) {
    if (errno != ENOENT || create) error = head + "cannot be read: " + ErrorText(errno) + ".";
    return -1;
  }
  if (S_ISLNK(seen.st_mode)) {
    error = head + "is a symbolic link, which anyone who made it may point elsewhere.";
    return -1;
  }
  if (!S_ISDIR(seen.st_mode)) {
    error = head + "is not a folder.";
    return -1;
  }
  if (seen.st_uid != geteuid()) {
    error = head + "belongs to another user.";
    return -1;
  }
  if ((seen.st_mode & kGroupOtherBits) != 0) {
    error = head + "may be entered by other users (mode " +
            std::to_string((seen.st_mode >> 6) & 7) + std::to_string((seen.st_mode >> 3) & 7) +
            std::to_string(seen.st_mode & 7) + ").";
    return -1;
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fd.Valid() || fstat(fd.Get(), &opened) != 0) {
    error = head + "cannot be opened: " + ErrorText(errno) + ".";
    return -1;
  }
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    error = head + "was replaced while it was being opened.";
    return -1;
  }
  return fd.Release();
}

int BindSocket(int folderFd, const std::string& path, const std::string& name,
               const std::string& what, std::string& error) {
  UniqueFd socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socketFd.Valid()) {
    error = "Cannot create the socket of " + what + ": " + ErrorText(errno) + ".";
    return -1;
  }
  const std::string bindingName =
      kBindingPrefix + std::to_string(getpid()) + "." + std::to_string(g_socketsBound.fetch_add(1));
  const std::string failed = "Cannot register " + what + " in " + path + ": ";
  // A binding name that an earlier process with this pid left behind is in the way.
  unlinkat(folderFd, bindingName.c_str(), 0);
  sockaddr_un address;
  if (!AddressOf(ViaDescriptor(folderFd, bindingName), address)) {
    error = failed + "the folder's descriptor makes too long a socket path.";
    return -1;
  }
  if (bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = failed + ErrorText(errno) + ".";
    return -1;
  }
  if (fchmodat(folderFd, bindingName.c_str(), kSocketMode, 0) != 0 ||
      renameat(folderFd, bindingName.c_str(), folderFd, name.c_str()) != 0) {
    error = failed + ErrorText(errno) + ".";
    unlinkat(folderFd, bindingName.c_str(), 0);
    return -1;
  }
  return socketFd.Release();
}

Delivery Send(int folderFd, const std::string& name, std::string_view content, struct stat& target,
              int& error) {
  const UniqueFd file(openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.Valid()) {
    error = errno;
    return error == ENOENT ? Delivery::kNoSocket : Delivery::kFailed;
  }
  if (fstat(file.Get(), &target) != 0) {
    error = errno;
    return Delivery::kFailed;
  }
  if (!S_ISSOCK(target.st_mode)) {
    error = ENOTSOCK;
    return Delivery::kFailed;
  }
  const UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sender.Valid()) {
    error = errno;
    return Delivery::kFailed;
  }
  sockaddr_un address;
  if (!AddressOf(ViaDescriptor(file.Get()), address)) {
    error = ENAMETOOLONG;
    return Delivery::kFailed;
  }
  // A socket file whose owner has closed it (or ended) refuses connections.
  if (connect(sender.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    return error == ECONNREFUSED ? Delivery::kOwnerGone : Delivery::kFailed;
  }
  ssize_t sent;
  do {
    sent = send(sender.Get(), content.data(), content.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return Delivery::kDelivered;
  error = errno;
  return error == ECONNREFUSED ? Delivery::kOwnerGone : Delivery::kFailed;
}

void RemoveIfUnchanged(int folderFd, const std::string& name, const struct stat& target) {
  struct stat now {};
  if (fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == target.st_dev && now.st_ino == target.st_ino)
    unlinkat(folderFd, name.c_str(), 0);
}

bool TakeDatagrams(int fd, std::string_view content) {
  bool found = false;
  char datagram[kReceiveBytes];
  for (int taken = 0; taken < kMaxTakenPerCall; ++taken) {
    const ssize_t got = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // nothing more waits
    }
    if (std::string_view(datagram, static_cast<size_t>(got)) == content) found = true;
  }
  return found;
}

}  // namespace os::user_sockets
