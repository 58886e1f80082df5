/*
 * Starts threads that, when simulated time is on, are made participants before the std::thread
 * exists, attach on their first step and leave on their last, so time cannot move between creation
 * and first scheduling. Thread runs Execute once on Resume; FunctionThread runs one function at
 * construction. Both signal their end through an os::ConditionVariable, so a joiner's wait counts
 * as a wait on the clock, and only then join the std::thread.
 */
#include "os/thread.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace os {
namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // If demangling fails the mangled name is kept; std::free of a null pointer does nothing.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace

std::thread StartParticipatingThread(std::string name, std::function<void()> fn,
                                     SimulatedTimePart part) {
  detail::Participant* p =
      part == SimulatedTimePart::kTakesPart ? detail::NewParticipant(std::move(name)) : nullptr;
  try {
    return std::thread([p, fn = std::move(fn)] {
      detail::AttachParticipant(p);
      fn();
      detail::LeaveParticipant();
    });
  } catch (...) {
    // Without this, a participant counted as running but with no thread would hold simulated time
    // still for good.
    detail::DropParticipant(p);
    throw;
  }
}

Thread::~Thread() {
  Terminate();
  WaitFor();
}

void Thread::Resume() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  detail::Participant* p =
      TakesPartInSimulatedTime() ? detail::NewParticipant(TypeName(typeid(*this))) : nullptr;
  thread_ = std::thread([this, p] {
    detail::AttachParticipant(p);
    Execute();
    {
      const std::lock_guard done(mutex_);
      // Setting the flag under mutex_ means a WaitFor that tested the predicate under that lock is
      // already queued and cannot miss the notification.
      finished_.store(true);
    }
    // Whoever waits for the end runs again before this thread stops taking part, so that time
    // cannot move in between.
    done_.NotifyAll();
    detail::LeaveParticipant();
  });
}

void Thread::WaitFor() {
  {
    std::unique_lock lock(mutex_);
    if (!started_) return;
    // Waiting on done_ before the join makes the wait visible to simulated time; the join then
    // only reaps a thread that has finished Execute.
    done_.Wait(lock, [this] { return finished_.load(); });
  }
  // Both the destructor and Stop may reach here, so joinMutex_ keeps two callers from joining the
  // same thread.
  const std::lock_guard join(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

struct FunctionThread::Shared {
  std::mutex mutex;
  ConditionVariable done;
  bool finished = false;
  std::thread thread;
};

FunctionThread::FunctionThread(std::string name, std::function<void()> fn,
                               SimulatedTimePart part)
    : shared_(std::make_unique<Shared>()) {
  // The pointer stays valid when the object is moved, because the move only transfers shared_ and
  // Shared stays where it is on the heap.
  Shared* s = shared_.get();
  s->thread = StartParticipatingThread(std::move(name), [s, fn = std::move(fn)] {
    fn();
    {
      const std::lock_guard lock(s->mutex);
      s->finished = true;
    }
    s->done.NotifyAll();
  }, part);
}

FunctionThread::FunctionThread(FunctionThread&& other) noexcept = default;

FunctionThread::~FunctionThread() {
  // A moved-from object has no shared_ and has nothing to join.
  if (shared_) Join();
}

void FunctionThread::Join() {
  {
    std::unique_lock lock(shared_->mutex);
    shared_->done.Wait(lock, [this] { return shared_->finished; });
  }
  if (shared_->thread.joinable()) shared_->thread.join();
}

}  // namespace os
