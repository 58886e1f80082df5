#include "os/sim_time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "os/clock.h"

namespace os {
namespace detail {

struct Participant {
  uint64_t index = 0;
  std::string name;
  bool running = true;
  Waiter* waiting = nullptr;  // while it waits on the clock
  uint64_t random = 0;        // the jitter's generator
};

struct Waiter {
  std::condition_variable wake;
  Participant* who = nullptr;  // null: a thread that takes no part
  WaitQueue* queue = nullptr;  // null: a sleep
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  double deadline = std::numeric_limits<double>::infinity();
  std::multimap<double, Waiter*>::iterator timer;
  bool timed = false;
  bool woken = false;
  bool notified = false;
};

namespace {

using RealClock = std::chrono::steady_clock;

struct State {
  std::mutex mutex;
  double now = 0.0;
  SimulatedTimeOptions options;
  uint64_t madeParticipants = 0;
  uint64_t random = 0;  // the generator of threads that take no part
  std::vector<Participant*> participants;
  int running = 0;  // participants not waiting on the clock
  int blocked = 0;  // waiters of any thread
  std::multimap<double, Waiter*> timers;
  uint64_t progress = 0;  // waits and wake-ups so far
  Participant* main = nullptr;
  // The stall watch, on real time.
  std::thread watch;
  std::condition_variable watchWake;
  bool watchStop = false;
};

std::atomic<bool> gOn{false};
thread_local Participant* tCurrent = nullptr;

// Never destroyed: threads that outlive main may still ask for the time.
State& S() {
  static State* s = new State;
  return *s;
}

// splitmix64: small, fast and good enough to spread late wake-ups.
uint64_t NextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
double NextUnit(uint64_t& state) {
  return static_cast<double>(NextRandom(state) >> 11) * 0x1.0p-53;
}
uint64_t SeedFor(const State& s, uint64_t index) {
  uint64_t mix = s.options.seed ^ (index * 0xD1B54A32D192ED03ull);
  return NextRandom(mix);
}

double LateMs(State& s, Participant* who) {
  if (!(s.options.lateShare > 0.0) || !(s.options.lateMaxMs > 0.0)) return 0.0;
  uint64_t& random = who ? who->random : s.random;
  if (NextUnit(random) >= s.options.lateShare) return 0.0;
  return NextUnit(random) * s.options.lateMaxMs;
}

void Unqueue(Waiter& w) {
  if (!w.queue) return;
  (w.prev ? w.prev->next : w.queue->head) = w.next;
  (w.next ? w.next->prev : w.queue->tail) = w.prev;
  w.prev = w.next = nullptr;
  w.queue = nullptr;
}

void WakeLocked(State& s, Waiter& w, bool notified) {
  Unqueue(w);
  if (w.timed) s.timers.erase(w.timer);
  w.timed = false;
  w.woken = true;
  w.notified = notified;
  --s.blocked;
  ++s.progress;
  if (w.who) {
    w.who->running = true;
    w.who->waiting = nullptr;
    ++s.running;
  }
  w.wake.notify_one();
}

// Once every participant waits, time moves to the earliest deadline and wakes whoever waits for
// it; with no deadline at all nothing can move it, and the stall watch will say so.
void AdvanceIfIdleLocked(State& s) {
  if (s.running > 0 || s.timers.empty()) return;
  if (s.timers.begin()->first > s.now) {
    s.now = s.timers.begin()->first;
    if (s.options.onAdvance) s.options.onAdvance(s.now);
  }
  while (!s.timers.empty() && s.timers.begin()->first <= s.now)
    WakeLocked(s, *s.timers.begin()->second, false);
}

void RemoveLocked(State& s, Participant* p) {
  if (p->running) --s.running;
  std::erase(s.participants, p);
  delete p;
  ++s.progress;
  AdvanceIfIdleLocked(s);
}

std::string Describe(const State& s) {
  std::string text;
  for (const Participant* p : s.participants) {
    text += "  '" + p->name + "': ";
    if (p->running) {
      text += "not waiting on the clock (running, or blocked where the clock cannot see it)\n";
    } else if (p->waiting && p->waiting->timed) {
      text += "waits on the clock until " + std::to_string(p->waiting->deadline) + " ms\n";
    } else {
      text += "waits on the clock without a deadline\n";
    }
  }
  const int others = s.blocked - static_cast<int>(std::count_if(
                                     s.participants.begin(), s.participants.end(),
                                     [](const Participant* p) { return p->waiting != nullptr; }));
  if (others > 0) text += "  and " + std::to_string(others) + " thread(s) that take no part wait\n";
  return text;
}

// Ends the run when time has stood still, with a thread waiting on it, for longer than the
// bound: something waits where the clock cannot see it, or every thread waits for another.
void Watch() {
  State& s = S();
  std::unique_lock lock(s.mutex);
  uint64_t seen = s.progress;
  auto since = RealClock::now();
  while (!s.watchStop) {
    s.watchWake.wait_for(lock, std::chrono::milliseconds(250));
    if (s.watchStop) break;
    if (s.progress != seen || s.blocked == 0) {
      seen = s.progress;
      since = RealClock::now();
      continue;
    }
    const double stood = std::chrono::duration<double>(RealClock::now() - since).count();
    if (s.options.stallRealSeconds <= 0.0 || stood < s.options.stallRealSeconds) continue;
    std::fprintf(stderr,
                 "simulated time stood still for %.0f s of real time at %.3f ms%s%s: a thread "
                 "that takes part does not wait on the clock, or every thread waits for "
                 "another.\n%s",
                 stood, s.now, s.options.label.empty() ? "" : " in ",
                 s.options.label.c_str(), Describe(s).c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace

Participant* NewParticipant(std::string name) {
  if (!gOn.load()) return nullptr;
  State& s = S();
  const std::lock_guard lock(s.mutex);
  auto* p = new Participant;
  p->index = ++s.madeParticipants;
  p->name = std::move(name);
  p->random = SeedFor(s, p->index);
  s.participants.push_back(p);
  ++s.running;
  return p;
}

void AttachParticipant(Participant* p) {
  tCurrent = p;
}

void LeaveParticipant() {
  Participant* p = std::exchange(tCurrent, nullptr);
  if (!p) return;
  State& s = S();
  const std::lock_guard lock(s.mutex);
  RemoveLocked(s, p);
}

void DropParticipant(Participant* p) {
  if (!p) return;
  State& s = S();
  const std::lock_guard lock(s.mutex);
  RemoveLocked(s, p);
}

bool Wait(WaitQueue* queue, std::unique_lock<std::mutex>* lock, double timeoutMs) {
  State& s = S();
  std::unique_lock guard(s.mutex);
  Participant* me = tCurrent;
  Waiter w;
  w.who = me;
  if (timeoutMs >= 0.0) {
    const double late = LateMs(s, me);
    // A wait whose time has come returns at once (a poll); only a late one still waits.
    if (timeoutMs <= 0.0 && late <= 0.0) return false;
    w.deadline = s.now + timeoutMs + late;
    w.timer = s.timers.emplace(w.deadline, &w);
    w.timed = true;
  }
  if (queue) {
    w.queue = queue;
    w.prev = queue->tail;
    (queue->tail ? queue->tail->next : queue->head) = &w;
    queue->tail = &w;
  }
  ++s.blocked;
  ++s.progress;
  if (me) {
    me->running = false;
    me->waiting = &w;
    --s.running;
  }
  AdvanceIfIdleLocked(s);
  if (lock) lock->unlock();
  w.wake.wait(guard, [&] { return w.woken; });
  guard.unlock();
  if (lock) lock->lock();
  return w.notified;
}

void Notify(WaitQueue& queue, bool all) {
  State& s = S();
  const std::lock_guard lock(s.mutex);
  while (queue.head) {
    WakeLocked(s, *queue.head, true);
    if (!all) break;
  }
}

double NowMs() {
  State& s = S();
  const std::lock_guard lock(s.mutex);
  return s.now;
}

// Used by os::Clock.
bool SimulatedOn() {
  return gOn.load(std::memory_order_acquire);
}

}  // namespace detail

void SimulatedTime::Enable(const SimulatedTimeOptions& options) {
  detail::State& s = detail::S();
  const double start = Clock::NowMs();
  {
    const std::lock_guard lock(s.mutex);
    if (detail::gOn.load()) return;
    // From a whole millisecond: waits of whole (and binary fractions of) milliseconds then add
    // up exactly, and a wait of 1500 ms is never 1499.9999999 of them.
    s.now = std::ceil(start);
    s.options = options;
    s.madeParticipants = 0;
    s.random = detail::SeedFor(s, 0);
    s.watchStop = false;
  }
  detail::gOn.store(true, std::memory_order_release);
  detail::Participant* main = detail::NewParticipant("main");
  detail::AttachParticipant(main);
  {
    const std::lock_guard lock(s.mutex);
    s.main = main;
  }
  if (options.stallRealSeconds > 0.0) s.watch = std::thread(detail::Watch);
}

void SimulatedTime::Configure(const SimulatedTimeOptions& options) {
  detail::State& s = detail::S();
  const std::lock_guard lock(s.mutex);
  s.options = options;
  s.madeParticipants = 0;
  s.random = detail::SeedFor(s, 0);
  for (detail::Participant* p : s.participants)
    p->random = detail::SeedFor(s, p->index);
}

SimulatedTimeOptions SimulatedTime::Options() {
  detail::State& s = detail::S();
  const std::lock_guard lock(s.mutex);
  return s.options;
}

void SimulatedTime::Disable() {
  detail::State& s = detail::S();
  if (!detail::gOn.load()) return;
  double end = 0.0;
  {
    const std::lock_guard lock(s.mutex);
    s.watchStop = true;
    end = s.now;
  }
  s.watchWake.notify_all();
  if (s.watch.joinable()) s.watch.join();
  {
    const std::lock_guard lock(s.mutex);
    if (s.main) {
      if (detail::tCurrent == s.main) detail::tCurrent = nullptr;
      detail::RemoveLocked(s, s.main);
      s.main = nullptr;
    }
  }
  detail::gOn.store(false, std::memory_order_release);
  detail::ContinueRealTimeFrom(end);
}

ScopedLateWakeups::ScopedLateWakeups(double share, double maxMs)
    : active_(Clock::Simulated()) {
  if (!active_) return;
  previous_ = SimulatedTime::Options();
  SimulatedTimeOptions next = previous_;
  next.lateShare = share;
  next.lateMaxMs = maxMs;
  SimulatedTime::Configure(next);
}

ScopedLateWakeups::~ScopedLateWakeups() {
  if (active_) SimulatedTime::Configure(previous_);
}

}  // namespace os
