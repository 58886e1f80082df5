#include "app/check_exit.h"

#include <utility>

namespace app {

CheckExitThread::CheckExitThread(std::unique_ptr<os::NamedEvent> event,
                                 std::function<void()> onExit)
    : event_(std::move(event)), onExit_(std::move(onExit)) {}

CheckExitThread::~CheckExitThread() {
  Close();
}

void CheckExitThread::Close() {
  Terminate();
  event_->Signal();
  WaitFor();
}

void CheckExitThread::Execute() {
  while (!Terminated()) {
    if (!event_->Wait(kCheckExitPeriodMs)) continue;
    // The close path's own signal ends the thread without the callback.
    if (!Terminated()) onExit_();
    return;
  }
}

}  // namespace app
