#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "os/real_deadline.h"
#include "os/titled_window.h"
#include "os/unique_fd.h"
#include "os/user_sockets_linux.h"

namespace os {
namespace {

constexpr std::string_view kFolderName = "velotune-windows";
constexpr std::string_view kFolderNoun = "window folder";

// The content of a close request. Datagrams with anything else are taken and ignored.
constexpr std::string_view kCloseRequest = "close";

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

}  // namespace

std::string WindowRegistryFolder() {
  return user_sockets::FolderPath(kFolderName);
}

std::unique_ptr<TitledWindow> TitledWindow::Register(const std::string& title, std::string& error) {
  if (title.empty() || title.size() > kMaxWindowTitleBytes) {
    error = title.empty()
                ? std::string("A window needs a title.")
                : "A window title may have at most " + std::to_string(kMaxWindowTitleBytes) +
                      " bytes; this one has " + std::to_string(title.size()) + ".";
    return nullptr;
  }
  const std::string path = WindowRegistryFolder();
  UniqueFd folder(user_sockets::OpenFolder(path, kFolderNoun, /*create=*/true, error));
  if (!folder.Valid()) return nullptr;

  const std::string pid = std::to_string(getpid());
  const unsigned number = g_windowsRegistered.fetch_add(1);
  const std::string name =
      HexOf(title) + "." + (number == 0 ? pid : pid + "." + std::to_string(number));
  // An entry of the same name left by an earlier process with this pid is replaced.
  UniqueFd socketFd(
      user_sockets::BindSocket(folder.Get(), path, name, "the window \"" + title + "\"", error));
  if (!socketFd.Valid()) return nullptr;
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
  if (user_sockets::TakeDatagrams(fd_, kCloseRequest)) closeRequested_.store(true);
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

std::optional<std::string> CheckWindowRegistry() {
  std::string error;
  const UniqueFd folder(
      user_sockets::OpenFolder(WindowRegistryFolder(), kFolderNoun, /*create=*/true, error));
  if (folder.Valid()) return std::nullopt;
  return error;
}

int PostCloseToWindows(const std::string& title) {
  if (title.empty() || title.size() > kMaxWindowTitleBytes) return 0;
  std::string error;
  const UniqueFd folder(
      user_sockets::OpenFolder(WindowRegistryFolder(), kFolderNoun, /*create=*/false, error));
  if (!folder.Valid()) return 0;
  const std::string prefix = HexOf(title) + ".";
  int delivered = 0;
  for (const std::string& name : NamesIn(folder.Get())) {
    if (!IsWindowOf(name, prefix)) continue;
    struct stat target {};
    int failure = 0;
    switch (user_sockets::Send(folder.Get(), name, kCloseRequest, target, failure)) {
      case user_sockets::Delivery::kDelivered:
        ++delivered;
        break;
      case user_sockets::Delivery::kOwnerGone:
        user_sockets::RemoveIfUnchanged(folder.Get(), name, target);
        break;
      case user_sockets::Delivery::kNoSocket:
      case user_sockets::Delivery::kFailed:
        break;
    }
  }
  return delivered;
}

}  // namespace os
