// A periodic timer on os::Clock: calls its function every period from a thread of its own, on a
// fixed schedule (a late call does not push the later ones back).
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "os/sync.h"

namespace os {

class PeriodicTimer {
 public:
  // Starts at once; the first call comes one period from now. `periodMs` must be positive.
  PeriodicTimer(double periodMs, std::function<void()> onExpiry);
  // Stops the timer and waits for a call in progress to return.
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

 private:
  void Run();

  const double periodMs_;
  const std::function<void()> onExpiry_;
  std::mutex mutex_;
  ConditionVariable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace os
