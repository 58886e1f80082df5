// Time for every wait in the program: tick count, sleeps, busy delays, the deadlines of timed
// waits and the wall-clock time a simulated board keeps its watchdogs' deadlines in.
//
// The clock runs in one of two modes:
// - Real time, at a time scale: 1 on real hardware; a simulated board may run it faster
//   (`--time-scale`) so that multi-second hardware settles take milliseconds while every
//   algorithm keeps its real millisecond values.
// - Simulated time (os/sim_time.h; the tests): time stands still while any thread that takes
//   part runs, and moves to the next deadline only when every one of them waits on the clock.
//   A 40 s watchdog run takes microseconds, no wake-up is ever late unless a seeded jitter
//   makes it so, and a run is the same every time.
//
// Waits that go through the clock: Clock::Sleep and Delay, and the waits of os::Mutex,
// os::ConditionVariable, Semaphore, AutoResetEvent, TimedRecursiveLock, Thread::WaitFor and
// PeriodicTimer. A thread blocked anywhere else (a std::mutex held across a wait, a pipe, another
// process) holds simulated time still until it runs again.
#pragma once

#include <chrono>
#include <cstdint>

namespace os {

class Clock {
 public:
  // Scaled milliseconds per real millisecond; must be positive. Time stays continuous across a
  // change of scale. Simulated time has no scale, and ignores it.
  static void SetTimeScale(double scale);
  static double TimeScale();
  // Whether time is simulated (see os/sim_time.h).
  static bool Simulated();

  // Milliseconds since process start (scaled, or simulated), with sub-millisecond resolution.
  static double NowMs();
  // The millisecond tick count, wrapping at 2^32 like the system tick.
  static uint32_t TickCount();
  // Milliseconds since the Unix epoch on this clock: the wall-clock time at process start plus
  // NowMs. A simulated board keeps the deadlines of running watchdogs in it between runs.
  static double WallMs();

  // Gives up the processor for at least `ms` milliseconds of this clock.
  static void Sleep(double ms);
  // Waits until at least `ms` milliseconds have passed (hardware settling times). A real wait
  // shorter than a sleep's granularity is spun; a simulated one is a sleep like any other.
  static void Delay(double ms);

  // The real duration of `ms` milliseconds of this clock (the same duration when simulated).
  static std::chrono::nanoseconds ToReal(double ms);
};

// A point in time (of os::Clock) after which a bounded wait gives up.
class Deadline {
 public:
  explicit Deadline(double ms) : end_(Clock::NowMs() + ms) {}
  bool Expired() const { return Clock::NowMs() >= end_; }
  double RemainingMs() const;

 private:
  double end_;
};

}  // namespace os
