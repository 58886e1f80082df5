// Simulated time: a mode of os::Clock in which time moves only when every thread that takes
// part waits on the clock, and then straight to the earliest deadline among them.
//
// Who takes part: the thread that switches simulated time on, and every thread started through
// os::Thread, os::FunctionThread or os::PeriodicTimer while it is on (a thread counts as running
// from the moment it is created, before it is first scheduled, so that time cannot move in
// between). A thread that takes no part (a toolkit's own thread, a thread that waits on other
// processes) may still wait on the clock: its waits end when time reaches them, but its running
// holds nothing still.
//
// What counts as waiting: the waits of os::Clock (Sleep, Delay) and of the os/ synchronisation
// objects (Mutex, ConditionVariable, Semaphore, AutoResetEvent, TimedRecursiveLock,
// Thread::WaitFor). A taking-part thread blocked anywhere else (a std::mutex held by a sleeper, a
// pipe, another process) is running as far as the clock knows, and time stands still until it
// runs again: the clock never moves early. If it stands still while some thread waits on it for
// longer than the stall bound of real time, the run has stalled: a report names every thread that
// takes part and what it does, and the process ends.
//
// Late wake-ups: a seeded jitter can make a timed wait end later than asked, as a loaded machine
// does, so that what must tolerate late wake-ups is still tested. Each thread draws from a
// generator of its own, seeded by the run's seed and the order in which the threads were made,
// so that a run is the same every time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace os {

struct SimulatedTimeOptions {
  // Seeds the jitter.
  uint64_t seed = 1;
  // The share of timed waits that end late, and how late at most (uniformly), in ms.
  double lateShare = 0.0;
  double lateMaxMs = 0.0;
  // Real seconds without any wait or wake-up, while a thread waits on the clock, after which
  // the run counts as stalled; 0: no watch (a process that forks keeps to its one thread).
  double stallRealSeconds = 60.0;
  // Told each time the time moves, with the new time, under the clock's lock: it must only
  // record it (a process that runs a program on simulated time tells its parent how far the
  // program's time went).
  std::function<void(double nowMs)> onAdvance;
  // What a stall report names as the run (a test's name).
  std::string label;
};

class SimulatedTime {
 public:
  // Switches the process to simulated time (continuing from the present time); the calling
  // thread takes part. No other thread may be waiting on the clock.
  static void Enable(const SimulatedTimeOptions& options);
  // New options for what follows (a new test): the jitter's generators start again from the
  // seed. Only while simulated.
  static void Configure(const SimulatedTimeOptions& options);
  static SimulatedTimeOptions Options();
  // Back to real time. No other thread may be taking part.
  static void Disable();
};

// Late wake-ups for a scope (while simulated; nothing otherwise), the previous options after it.
class ScopedLateWakeups {
 public:
  ScopedLateWakeups(double share, double maxMs);
  ~ScopedLateWakeups();
  ScopedLateWakeups(const ScopedLateWakeups&) = delete;
  ScopedLateWakeups& operator=(const ScopedLateWakeups&) = delete;

 private:
  SimulatedTimeOptions previous_;
  bool active_;
};

namespace detail {

// ---- Taking part (os::Thread, FunctionThread, PeriodicTimer) --------------------------------

struct Participant;
// Made by the thread that starts another, before it does: the new thread counts as running from
// now. Null when time is real.
Participant* NewParticipant(std::string name);
// The new thread's first step: it is this participant.
void AttachParticipant(Participant* p);
// The thread's last step: it takes part no more (time may move once the others wait).
void LeaveParticipant();
// A participant whose thread never started goes (its creator calls this).
void DropParticipant(Participant* p);

// ---- Waiting in simulated time (os/sync.cpp) ------------------------------------------------

struct Waiter;
// The threads waiting on one condition variable.
struct WaitQueue {
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
};
// Blocks the caller until a Notify on `queue` wakes it or `timeoutMs` (negative: no limit) of
// simulated time has passed; `lock` (when given) is given up once the caller is queued, so that
// no notification between the caller's test and its wait is lost, and taken again before the
// return. True when woken by a notification.
bool Wait(WaitQueue* queue, std::unique_lock<std::mutex>* lock, double timeoutMs);
void Notify(WaitQueue& queue, bool all);
// Simulated now, in ms; whether time is simulated.
double NowMs();
bool SimulatedOn();
// Real time goes on from `ms` (os/clock.cpp), so that time stays continuous when simulated time
// ends.
void ContinueRealTimeFrom(double ms);

}  // namespace detail
}  // namespace os
