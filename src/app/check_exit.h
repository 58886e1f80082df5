// The watcher of the program's exit event. Any process of this user may signal the event
// (`velotune-cli quit` does), and the windowed program then closes as its Close button closes
// it. It needs no toolkit, so that any front end can run it.
#pragma once

#include <functional>
#include <memory>

#include "os/named_event.h"
#include "os/thread.h"

namespace app {

// The name of the program's exit event.
inline constexpr const char* kExitEventName = "QuorvaneExitSharedEvent";

// How long one wait of the watcher on the event lasts, in real milliseconds. The close path's
// signal ends a wait at once; the bound is for a thread terminated without it (os::Thread's
// Stop), which still ends within one period.
inline constexpr double kCheckExitPeriodMs = 1000;

// Waits on the event it is given. When the event is signalled while the thread has not been
// terminated, it calls `onExit` once, on its own thread (the windowed program posts a close
// request to its window from there), and ends.
class CheckExitThread final : public os::Thread {
 public:
  CheckExitThread(std::unique_ptr<os::NamedEvent> event, std::function<void()> onExit);
  // Closes as Close does.
  ~CheckExitThread() override;

  // The close path: terminates the thread and signals the event so that its wait ends at once,
  // then waits for its end. The callback is not called, unless a signal from outside had
  // already started it; either way it has returned when Close does.
  void Close();

 protected:
  void Execute() override;
  // It waits on other processes, not on the clock.
  bool TakesPartInSimulatedTime() const override { return false; }

 private:
  std::unique_ptr<os::NamedEvent> event_;
  const std::function<void()> onExit_;
};

}  // namespace app
