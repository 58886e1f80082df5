// Worker threads with a terminate flag, created suspended or running, and plain threads that run
// one function. Both take part in simulated time (os/sim_time.h) from their creation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "os/sync.h"

namespace os {

class Thread {
 public:
  Thread() = default;
  // Asks the thread to terminate and waits for it. A derived class whose Execute uses its own
  // members calls Stop() in its destructor, before those members go.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts a suspended thread; does nothing when it already runs or ran.
  void Resume();
  // Sets the terminate flag; the thread's loop checks it.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Waits until Execute has returned (at once when the thread never started).
  void WaitFor();
  void Stop() {
    Terminate();
    WaitFor();
  }
  bool Finished() const { return finished_.load(); }

 protected:
  virtual void Execute() = 0;
  // Whether the thread takes part in simulated time. One that waits on other processes rather
  // than on the clock (the exit event's watcher) takes none: its waits cannot hold time still.
  virtual bool TakesPartInSimulatedTime() const { return true; }

 private:
  std::mutex mutex_;  // guards started_ and finished_'s waiters
  ConditionVariable done_;
  std::mutex joinMutex_;
  std::thread thread_;
  bool started_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
};

// Creates a thread object and, unless `suspended`, starts it. Construction completes before the
// thread runs, so Execute always sees a whole object.
template <typename T, typename... Args>
std::unique_ptr<T> CreateThread(bool suspended, Args&&... args) {
  auto t = std::make_unique<T>(std::forward<Args>(args)...);
  if (!suspended) t->Resume();
  return t;
}

// Whether a thread takes part in simulated time (os/sim_time.h).
enum class SimulatedTimePart {
  kTakesPart,
  // Its running holds nothing still: a thread that waits on other processes, or one that
  // watches others without ever waiting.
  kOutside,
};

// A thread that runs one function, started at construction and waited for by Join or at the
// object's end. `name` is what a report of a stalled simulated run calls it.
class FunctionThread {
 public:
  FunctionThread(std::string name, std::function<void()> fn,
                 SimulatedTimePart part = SimulatedTimePart::kTakesPart);
  ~FunctionThread();
  FunctionThread(FunctionThread&& other) noexcept;
  FunctionThread& operator=(FunctionThread&&) = delete;
  FunctionThread(const FunctionThread&) = delete;
  FunctionThread& operator=(const FunctionThread&) = delete;

  // Waits until the function has returned.
  void Join();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Starts `fn` on a std::thread that takes part in simulated time (as a thread named `name`)
// when time is simulated and `part` says so; for threads of the os layer itself.
std::thread StartParticipatingThread(std::string name, std::function<void()> fn,
                                     SimulatedTimePart part = SimulatedTimePart::kTakesPart);

}  // namespace os
