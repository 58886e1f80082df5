#include "os/clock.h"

#include <time.h>

#include <mutex>
#include <thread>

#include "os/sim_time.h"

namespace os {
namespace {

// The real time beneath the scaled clock: the raw monotonic clock, which runs at the rate of
// the hardware that keeps it. The plain monotonic clock is sped up or slowed down by the
// network time service (by up to 0.05 %), and a processor clock measured against it would
// take on that error.
struct RealClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<RealClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

double RealWallMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

struct TimeBase {
  std::mutex mutex;
  RealClock::time_point realOrigin = RealClock::now();
  double scaledOriginMs = 0.0;
  double scale = 1.0;
  // The wall-clock time at process start, and the clock's time then (simulated time's wall
  // clock runs from it).
  double wallOriginMs = RealWallMs();
};

TimeBase& Base() {
  static TimeBase base;
  return base;
}

double ScaledNowLocked(const TimeBase& b) {
  const std::chrono::duration<double, std::milli> real = RealClock::now() - b.realOrigin;
  return b.scaledOriginMs + real.count() * b.scale;
}

// A real sleep returns tens of microseconds late; waits shorter than this are spun instead,
// which also keeps short hardware settles short when the clock runs faster than real time.
constexpr std::chrono::microseconds kSleepGranularity{200};

void WaitUntilScaled(double endMs) {
  for (;;) {
    const double left = endMs - Clock::NowMs();
    if (left <= 0.0) return;
    const auto real = Clock::ToReal(left);
    if (real > kSleepGranularity)
      std::this_thread::sleep_for(real - kSleepGranularity / 2);
    else
      std::this_thread::yield();
  }
}

}  // namespace

namespace detail {
void ContinueRealTimeFrom(double ms) {
  TimeBase& b = Base();
  std::lock_guard lock(b.mutex);
  b.scaledOriginMs = ms;
  b.realOrigin = RealClock::now();
}
}  // namespace detail

void Clock::SetTimeScale(double scale) {
  if (!(scale > 0.0) || Simulated()) return;
  TimeBase& b = Base();
  std::lock_guard lock(b.mutex);
  b.scaledOriginMs = ScaledNowLocked(b);
  b.realOrigin = RealClock::now();
  b.scale = scale;
}

double Clock::TimeScale() {
  if (Simulated()) return 1.0;
  TimeBase& b = Base();
  std::lock_guard lock(b.mutex);
  return b.scale;
}

bool Clock::Simulated() {
  return detail::SimulatedOn();
}

double Clock::NowMs() {
  if (Simulated()) return detail::NowMs();
  TimeBase& b = Base();
  std::lock_guard lock(b.mutex);
  return ScaledNowLocked(b);
}

uint32_t Clock::TickCount() {
  return static_cast<uint32_t>(static_cast<uint64_t>(NowMs()));
}

double Clock::WallMs() {
  if (!Simulated()) return RealWallMs();
  return Base().wallOriginMs + detail::NowMs();
}

std::chrono::nanoseconds Clock::ToReal(double ms) {
  if (ms <= 0.0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6 / TimeScale()));
}

void Clock::Sleep(double ms) {
  if (Simulated()) {
    (void)detail::Wait(nullptr, nullptr, ms > 0.0 ? ms : 0.0);
    return;
  }
  WaitUntilScaled(NowMs() + ms);
}

// Settling times are short; most of a long one is still slept so that other threads run.
void Clock::Delay(double ms) {
  Sleep(ms);
}

double Deadline::RemainingMs() const {
  const double left = end_ - Clock::NowMs();
  return left > 0.0 ? left : 0.0;
}

}  // namespace os
