#include "sim/watchdog_timer.h"

#include <chrono>

#include "os/clock.h"

namespace sim {
namespace {

double WallNowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void WatchdogTimer::Start(double timeoutMs) {
  deadline_ = os::Clock::NowMs() + timeoutMs;
  tracker_.MarkDirty();
}

void WatchdogTimer::Stop() {
  if (deadline_) tracker_.MarkDirty();
  deadline_.reset();
}

void WatchdogTimer::Save(json& state, const char* key) const {
  if (!deadline_) return;
  const double scaledLeft = *deadline_ - os::Clock::NowMs();
  state[key] = WallNowMs() + scaledLeft / os::Clock::TimeScale();
}

void WatchdogTimer::Load(const json& state, const char* key) {
  deadline_.reset();
  if (!state.is_object() || !state.contains(key) || !state[key].is_number()) return;
  const double realLeft = state[key].get<double>() - WallNowMs();
  deadline_ = os::Clock::NowMs() + realLeft * os::Clock::TimeScale();
}

}  // namespace sim
