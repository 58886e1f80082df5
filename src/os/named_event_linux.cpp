#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "os/named_event.h"
#include "os/real_deadline.h"
#include "os/unique_fd.h"
#include "os/user_sockets_linux.h"

namespace os {
namespace {

constexpr std::string_view kFolderName = "velotune-events";
constexpr std::string_view kFolderNoun = "event folder";

// The content of a signal. Datagrams with anything else are taken and ignored.
constexpr std::string_view kSignalDatagram = "signal";
// The owner's lock file beside the socket: <name>.lock. No event's name holds a '.', so it is
// never another event's socket.
constexpr std::string_view kOwnerLockSuffix = ".lock";

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Whether `name` may name an event; when not, `error` says why.
bool CheckName(const std::string& name, std::string& error) {
  if (name.empty()) {
    error = "An event needs a name.";
    return false;
  }
  if (name.size() > kMaxEventNameBytes) {
    error = "An event name may have at most " + std::to_string(kMaxEventNameBytes) +
            " bytes; this one has " + std::to_string(name.size()) + ".";
    return false;
  }
  for (const char c : name) {
    if (!IsNameCharacter(c)) {
      error = "An event name is made of letters, digits, '-' and '_' only.";
      return false;
    }
  }
  return true;
}

std::string Described(const std::string& name) {
  return "the event \"" + name + "\"";
}

}  // namespace

std::string NamedEventFolder() {
  return user_sockets::FolderPath(kFolderName);
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, std::string& error) {
  if (!CheckName(name, error)) return nullptr;
  const std::string path = NamedEventFolder();
  UniqueFd folder(user_sockets::OpenFolder(path, kFolderNoun, /*create=*/true, error));
  if (!folder.Valid()) return nullptr;

  // The folder was checked as this user's alone, so its path leads where its descriptor does.
  // The lock goes when its owner ends, however it ends; the socket file it leaves then is
  // replaced below.
  LockAttempt owner = NamedLock::Acquire(path + "/" + name + std::string(kOwnerLockSuffix));
  switch (owner.status) {
    case LockStatus::kAcquired:
      break;
    case LockStatus::kHeldByAnother:
      error = "The event \"" + name + "\" has an owner already: a process of this user holds it.";
      return nullptr;
    case LockStatus::kFailed:
      error = owner.error;
      return nullptr;
  }
  UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.Valid()) {
    error = "Cannot create " + Described(name) + ": " + user_sockets::ErrorText(errno) + ".";
    return nullptr;
  }
  UniqueFd socketFd(user_sockets::BindSocket(folder.Get(), path, name, Described(name), error));
  if (!socketFd.Valid()) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(name, socketFd.Release(), wake.Release(),
                                                    folder.Release(), std::move(owner.lock)));
}

NamedEvent::~NamedEvent() {
  // The name first: a signal sent between the two finds nothing rather than a closed socket.
  // The owner's lock is still held here, so the file is this object's own.
  unlinkat(folderFd_, name_.c_str(), 0);
  close(fd_);
  close(wakeFd_);
  close(folderFd_);
}

bool NamedEvent::TakeSignals() {
  const bool fromOthers = user_sockets::TakeDatagrams(fd_, kSignalDatagram);
  // A read of the counter takes all of this process's signals at once and sets it to zero.
  uint64_t count = 0;
  const bool fromHere = read(wakeFd_, &count, sizeof count) == sizeof count;
  return fromOthers || fromHere;
}

bool NamedEvent::Wait(double realMs) {
  const RealDeadline deadline(realMs);
  while (!TakeSignals()) {
    if (deadline.Expired()) return false;
    // A signal that arrives after the take leaves its descriptor readable, so the poll returns.
    pollfd p[] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    poll(p, std::size(p), deadline.PollTimeoutMs());
  }
  return true;
}

void NamedEvent::Signal() {
  constexpr uint64_t kOne = 1;
  // The write fails only when the counter is full, and then signals are pending anyway.
  const ssize_t written = write(wakeFd_, &kOne, sizeof kOne);
  static_cast<void>(written);
}

SignalOutcome SignalNamedEvent(const std::string& name, std::string& error) {
  if (!CheckName(name, error)) return SignalOutcome::kFailed;
  const std::string path = NamedEventFolder();
  const UniqueFd folder(user_sockets::OpenFolder(path, kFolderNoun, /*create=*/false, error));
  // A missing folder: no event was ever created here.
  if (!folder.Valid()) return error.empty() ? SignalOutcome::kNoOwner : SignalOutcome::kFailed;
  struct stat target {};
  int failure = 0;
  switch (user_sockets::Send(folder.Get(), name, kSignalDatagram, target, failure)) {
    case user_sockets::Delivery::kDelivered:
      return SignalOutcome::kSignalled;
    case user_sockets::Delivery::kNoSocket:
    case user_sockets::Delivery::kOwnerGone:
      // A file that an ended owner left stays for the next owner to replace: removing it here
      // would race with a new owner that binds the name meanwhile.
      return SignalOutcome::kNoOwner;
    case user_sockets::Delivery::kFailed:
      break;
  }
  error = "Cannot signal " + Described(name) + " in " + path + ": " +
          user_sockets::ErrorText(failure) + ".";
  return SignalOutcome::kFailed;
}

}  // namespace os
