#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "os/real_deadline.h"
#include "os/titled_window.h"
#include "os/unique_fd.h"

// The sockets are reached through descriptors: the folder's descriptor when a window binds
// (/proc/self/fd/<folder>/<name>) and a descriptor of the socket file when a request is sent
// (/proc/self/fd/<file>). A socket address holds at most 107 bytes of path, and the hex of a
// 64-byte title alone takes 128; going through descriptors also keeps every step on the
// folder that was checked, whatever happens to its path meanwhile.
namespace os {
namespace {

constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
constexpr std::string_view kFolderName = "velotune-windows";
constexpr std::string_view kSharedFolderPrefix = "/tmp/velotune-windows-";

// Only this user may enter the folder or reach a socket in it.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kSocketMode = 0600;
constexpr mode_t kGroupOtherBits = 0077;

// The content of a close request. Datagrams with anything else are taken and ignored.
constexpr std::string_view kCloseRequest = "close";
// Room for any datagram worth reading; a longer one is cut short, so it reads as no request.
constexpr size_t kReceiveBytes = 64;
// Datagrams taken in one CloseRequested at most, so that a sender that never stops cannot hold
// the caller; the rest wait for the next call.
constexpr int kMaxTakenPerCall = 256;

// The first character of the name a socket is bound under before it takes its title's name:
// no title's hex starts with it, so a request never reaches a window halfway registered.
constexpr char kBindingPrefix = '~';

// Windows registered by this process so far; the count tells its windows' names apart.
std::atomic<unsigned> g_windowsRegistered{0};

std::string HexOf(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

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

std::string ErrorText(int error) {
  return std::strerror(error);
}

// Opens the registry folder after checking that it is a folder of this user's that no other
// user may enter; with `create`, a missing one is made. The descriptor, or -1 with `error` set
// when the folder is unsafe or cannot be made, or -1 with `error` empty when it is missing and
// not to be made.
int OpenFolder(bool create, std::string& error) {
  const std::string folder = WindowRegistryFolder();
  const std::string head = "The window folder " + folder + " ";
  if (create && mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    error = "Cannot create the window folder " + folder + ": " + ErrorText(errno) + ".";
    return -1;
  }
  struct stat seen {};
  if (lstat(folder.c_str(), &seen) != 0) {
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
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

bool IsDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `name` is the socket file of a window whose title's hex is followed by `prefix`
// (the hex and its dot): what follows is the owner's pid, perhaps with the window's number.
bool IsWindowOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return IsDigits(name);
  return IsDigits(name.substr(0, dot)) && IsDigits(name.substr(dot + 1));
}

std::vector<std::string> NamesIn(int folderFd) {
  std::vector<std::string> names;
  const int listFd = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return names;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return names;
  }
  while (const dirent* entry = readdir(dir))
    names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

enum class Delivery { kDelivered, kOwnerGone, kFailed };

// Sends a close request to the socket file `name` in the folder.
Delivery SendCloseRequest(int folderFd, const std::string& name, struct stat& target) {
  const UniqueFd file(openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.Valid() || fstat(file.Get(), &target) != 0 || !S_ISSOCK(target.st_mode))
    return Delivery::kFailed;
  const UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address;
  if (!sender.Valid() || !AddressOf(ViaDescriptor(file.Get()), address)) return Delivery::kFailed;
  // A socket file whose owner has closed it (or ended) refuses connections.
  if (connect(sender.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return errno == ECONNREFUSED ? Delivery::kOwnerGone : Delivery::kFailed;
  ssize_t sent;
  do {
    sent =
        send(sender.Get(), kCloseRequest.data(), kCloseRequest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return Delivery::kDelivered;
  return errno == ECONNREFUSED ? Delivery::kOwnerGone : Delivery::kFailed;
}

}  // namespace

std::string WindowRegistryFolder() {
  const char* runtime = std::getenv(kRuntimeDirVariable);
  if (runtime && *runtime) return std::string(runtime) + "/" + std::string(kFolderName);
  return std::string(kSharedFolderPrefix) + std::to_string(geteuid());
}

std::unique_ptr<TitledWindow> TitledWindow::Register(const std::string& title, std::string& error) {
  if (title.empty() || title.size() > kMaxWindowTitleBytes) {
    error = title.empty()
                ? std::string("A window needs a title.")
                : "A window title may have at most " + std::to_string(kMaxWindowTitleBytes) +
                      " bytes; this one has " + std::to_string(title.size()) + ".";
    return nullptr;
  }
  UniqueFd folder(OpenFolder(/*create=*/true, error));
  if (!folder.Valid()) return nullptr;

  UniqueFd socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socketFd.Valid()) {
    error = "Cannot create the socket of the window \"" + title + "\": " + ErrorText(errno) + ".";
    return nullptr;
  }
  const std::string pid = std::to_string(getpid());
  const unsigned number = g_windowsRegistered.fetch_add(1);
  const std::string ownSuffix = number == 0 ? pid : pid + "." + std::to_string(number);
  const std::string name = HexOf(title) + "." + ownSuffix;
  const std::string bindingName = kBindingPrefix + ownSuffix;

  // Bound under a name no request looks for, narrowed to this user, then renamed to the
  // title's name in one step: a sender finds either nothing or a socket ready to receive. An
  // entry of the same name left by an earlier process with this pid is replaced.
  unlinkat(folder.Get(), bindingName.c_str(), 0);
  sockaddr_un address;
  if (!AddressOf(ViaDescriptor(folder.Get(), bindingName), address)) {
    error = "The window folder's descriptor makes too long a socket path.";
    return nullptr;
  }
  if (bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "Cannot register the window \"" + title + "\" in " + WindowRegistryFolder() + ": " +
            ErrorText(errno) + ".";
    return nullptr;
  }
  if (fchmodat(folder.Get(), bindingName.c_str(), kSocketMode, 0) != 0 ||
      renameat(folder.Get(), bindingName.c_str(), folder.Get(), name.c_str()) != 0) {
    error = "Cannot register the window \"" + title + "\" in " + WindowRegistryFolder() + ": " +
            ErrorText(errno) + ".";
    unlinkat(folder.Get(), bindingName.c_str(), 0);
    return nullptr;
  }
  return std::unique_ptr<TitledWindow>(
      new TitledWindow(title, socketFd.Release(), folder.Release(), name));
}

TitledWindow::~TitledWindow() {
  // The name first: a request sent between the two finds nothing rather than a closed socket.
  unlinkat(folderFd_, fileName_.c_str(), 0);
  close(fd_);
  close(folderFd_);
}

bool TitledWindow::CloseRequested() {
  char datagram[kReceiveBytes];
  for (int taken = 0; taken < kMaxTakenPerCall; ++taken) {
    const ssize_t got = recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // nothing more waits
    }
    if (std::string_view(datagram, static_cast<size_t>(got)) == kCloseRequest)
      closeRequested_.store(true);
  }
  return closeRequested_.load();
}

bool TitledWindow::WaitCloseRequest(double realMs) {
  const RealDeadline deadline(realMs);
  while (!CloseRequested()) {
    if (deadline.Expired()) return false;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, deadline.PollTimeoutMs());
  }
  return true;
}

int PostCloseToWindows(const std::string& title) {
  if (title.empty() || title.size() > kMaxWindowTitleBytes) return 0;
  std::string error;
  const UniqueFd folder(OpenFolder(/*create=*/false, error));
  if (!folder.Valid()) return 0;
  const std::string prefix = HexOf(title) + ".";
  int delivered = 0;
  for (const std::string& name : NamesIn(folder.Get())) {
    if (!IsWindowOf(name, prefix)) continue;
    struct stat target {};
    switch (SendCloseRequest(folder.Get(), name, target)) {
      case Delivery::kDelivered:
        ++delivered;
        break;
      case Delivery::kOwnerGone: {
        // Removed only while the name still stands for the socket that refused: a window
        // registered again under it meanwhile stays.
        struct stat now {};
        if (fstatat(folder.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == target.st_dev && now.st_ino == target.st_ino)
          unlinkat(folder.Get(), name.c_str(), 0);
        break;
      }
      case Delivery::kFailed:
        break;
    }
  }
  return delivered;
}

}  // namespace os
