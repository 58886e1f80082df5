// Worker threads with a terminate flag, created suspended or running.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

 private:
  std::mutex mutex_;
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

}  // namespace os
