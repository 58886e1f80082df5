#include "os/thread.h"

namespace os {

Thread::~Thread() {
  Terminate();
  WaitFor();
}

void Thread::Resume() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    Execute();
    finished_.store(true);
  });
}

void Thread::WaitFor() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace os
