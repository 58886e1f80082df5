// Top-level windows that other programs find by their title and ask to close, as a desktop
// posts a close message to the window with a given title. Programs here may run without a
// display, so a "window" is a per-user registry entry: a datagram socket in a folder that only
// this user can reach, whose file name encodes the title and the owner's process id:
// <hex of the title's UTF-8 bytes>.<pid>, with .<n> added for a further window of the same
// title in one process.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace os {

// The longest title, in UTF-8 bytes, that a window may register under.
inline constexpr size_t kMaxWindowTitleBytes = 64;

// The registry's folder: $XDG_RUNTIME_DIR/velotune-windows when that variable is set, else
// /tmp/velotune-windows-<uid>.
std::string WindowRegistryFolder();

// Makes the registry's folder when it is missing and checks it as Register does: nothing when
// windows can be registered there, else why not in one sentence (a folder that another user
// made, or that others may enter).
std::optional<std::string> CheckWindowRegistry();

class TitledWindow {
 public:
  // Registers a window titled `title` (1 to kMaxWindowTitleBytes bytes, any bytes). The folder
  // is created (mode 0700) when missing; one that is not a folder of this user's that no one
  // else may enter (a link, a group-writable folder) is refused. Null, with one sentence in
  // `error`, when the window cannot be registered.
  static std::unique_ptr<TitledWindow> Register(const std::string& title, std::string& error);
  // Removes the registration.
  ~TitledWindow();
  TitledWindow(const TitledWindow&) = delete;
  TitledWindow& operator=(const TitledWindow&) = delete;

  // Takes the requests that have arrived, without waiting; true once any close request has
  // arrived, and from then on. Any thread may ask.
  bool CloseRequested();
  // Waits up to `realMs` real milliseconds for a close request; true once one has arrived.
  bool WaitCloseRequest(double realMs);
  // The socket, for an event loop to watch: readable when a request is waiting (then call
  // CloseRequested).
  int Fd() const { return fd_; }
  const std::string& Title() const { return title_; }

 private:
  TitledWindow(std::string title, int fd, int folderFd, std::string fileName)
      : title_(std::move(title)), fd_(fd), folderFd_(folderFd), fileName_(std::move(fileName)) {}

  std::string title_;
  int fd_;
  int folderFd_;          // the registry folder, to remove the socket file from
  std::string fileName_;  // the socket file's name in that folder
  std::atomic<bool> closeRequested_{false};
};

// Sends a close request to every window registered under `title`, without waiting; the number
// of windows that received it (one whose queue is full counts: a close already waits there).
// An entry whose owner has gone is removed.
int PostCloseToWindows(const std::string& title);

}  // namespace os
