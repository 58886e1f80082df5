// Time for every wait in the program: tick count, sleeps, busy delays and the deadlines of
// timed waits. The clock runs at a time scale: 1 on real hardware; the simulated board and the
// tests run it faster so that multi-second hardware settles take milliseconds while every
// algorithm keeps its real millisecond values.
#pragma once

#include <chrono>
#include <cstdint>

namespace os {

class Clock {
 public:
  // Scaled milliseconds per real millisecond; must be positive. Time stays continuous across a
  // change of scale.
  static void SetTimeScale(double scale);
  static double TimeScale();

  // Scaled milliseconds since process start, with sub-millisecond resolution.
  static double NowMs();
  // The millisecond tick count, wrapping at 2^32 like the system tick.
  static uint32_t TickCount();

  // Gives up the processor for at least `ms` scaled milliseconds.
  static void Sleep(double ms);
  // Waits until at least `ms` scaled milliseconds have passed (hardware settling times).
  static void Delay(double ms);

  // The real duration of `ms` scaled milliseconds.
  static std::chrono::nanoseconds ToReal(double ms);
};

// A point in scaled time after which a bounded wait gives up.
class Deadline {
 public:
  explicit Deadline(double ms) : end_(Clock::NowMs() + ms) {}
  bool Expired() const { return Clock::NowMs() >= end_; }
  double RemainingMs() const;

 private:
  double end_;
};

}  // namespace os
