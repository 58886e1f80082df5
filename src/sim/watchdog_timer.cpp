#include "sim/watchdog_timer.h"

#include <nlohmann/json.hpp>
#include <cmath>

#include "os/clock.h"

namespace sim {
namespace {

// A saved deadline lies after the start of wall-clock time and no further ahead of now than the
// longest count a modelled watchdog makes: the Super I/O's 255 minutes, stretched ten times by
// the slowest time scale a run may take (a tenth). A later deadline is not one a timer could
// have had: a board "hung" until then would hold every command for as long.
constexpr double kLongestCountMs = 255.0 * 60 * 1000;
constexpr double kSlowestTimeScale = 0.1;
constexpr double kDeadlineHorizonMs = kLongestCountMs / kSlowestTimeScale;

double WallNowMs() {
  return os::Clock::WallMs();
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

bool WatchdogTimer::Load(const json& state, const char* key) {
  const json* saved = Member(state, key);
  if (!saved) {
    deadline_.reset();
    return true;
  }
  if (!saved->is_number()) return false;
  const auto atWallMs = saved->get<double>();
  const double wallNow = WallNowMs();
  if (!std::isfinite(atWallMs) || atWallMs < 0.0 || atWallMs > wallNow + kDeadlineHorizonMs)
    return false;
  deadline_ = os::Clock::NowMs() + (atWallMs - wallNow) * os::Clock::TimeScale();
  return true;
}

}  // namespace sim
