// Auto-reset events that any process of this user can signal by name: the windowed program
// owns its exit event, and `velotune-cli quit` signals it to close the program as its Close
// button does. On Linux an event is a datagram socket in a per-user folder that only this user
// may enter (the registry of the windows found by title is its neighbour): the file name is the
// event's name, and a signal is a datagram sent to it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "os/named_lock.h"

namespace os {

// The longest event name, in bytes. A name is made of ASCII letters, digits, '-' and '_', so
// that it is a file name on every platform and never one of the event folder's other files.
inline constexpr size_t kMaxEventNameBytes = 64;

// The events' folder: $XDG_RUNTIME_DIR/velotune-events when that variable is set, else
// /tmp/velotune-events-<uid>.
std::string NamedEventFolder();

class NamedEvent {
 public:
  // Creates the event `name`, unsignalled, owned by this object. One owner per name: while any
  // process of this user (this one included) owns it, another Create is refused, so a second
  // copy never takes the signals meant for the first. A socket file an owner that ended left
  // behind is replaced. Null, with one sentence in `error`, when the event cannot be created.
  static std::unique_ptr<NamedEvent> Create(const std::string& name, std::string& error);
  // Removes the event: later signals find no owner.
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Waits up to `realMs` real milliseconds (other processes run in real time, not on
  // os::Clock's scale) for a signal, without polling; true when one came, which the wait takes.
  // A signal sent while no one waits stays pending until the next wait. Signals are coalesced:
  // all that are pending when a wait takes them wake that one wait. One thread waits at a time.
  bool Wait(double realMs);
  // Signals the event from within this process, from any thread: the waiter wakes (how a close
  // handler ends the thread that waits).
  void Signal();
  const std::string& Name() const { return name_; }

 private:
  NamedEvent(std::string name, int fd, int wakeFd, int folderFd, std::unique_ptr<NamedLock> owner)
      : name_(std::move(name)),
        fd_(fd),
        wakeFd_(wakeFd),
        folderFd_(folderFd),
        owner_(std::move(owner)) {}
  // Takes every pending signal, without waiting; true when there was any.
  bool TakeSignals();

  std::string name_;
  int fd_;        // the socket other processes signal
  int wakeFd_;    // counts the signals of this process
  int folderFd_;  // the events' folder, to remove the socket file from
  // The lock that makes this object the name's one owner; released after the socket file is
  // gone, so that no new owner's file is ever removed.
  std::unique_ptr<NamedLock> owner_;
};

// What came of a signal sent to a named event.
enum class SignalOutcome {
  kSignalled,  // its owner will wake (or a signal was pending already)
  kNoOwner,    // no process holds the event
  kFailed,     // the event could not be reached: `error` says why
};

// Signals the event `name` that another process (or this one) owns, without waiting.
SignalOutcome SignalNamedEvent(const std::string& name, std::string& error);

}  // namespace os
