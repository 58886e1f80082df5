// A point in real time after which a wait on another process gives up. Other programs run in
// real time, so these waits do not follow os::Clock's scale.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

namespace os {

class RealDeadline {
 public:
  explicit RealDeadline(double ms)
      : end_(Now::now() + std::chrono::duration_cast<Now::duration>(
                              std::chrono::duration<double, std::milli>(std::max(ms, 0.0)))) {}
  double RemainingMs() const {
    return std::chrono::duration<double, std::milli>(end_ - Now::now()).count();
  }
  bool Expired() const { return RemainingMs() <= 0; }
  // The remaining time as a poll timeout, rounded up so that the poll does not wake before the
  // deadline and make its caller go round without waiting.
  int PollTimeoutMs() const {
    return static_cast<int>(std::clamp(std::ceil(RemainingMs()), 0.0, double{INT_MAX}));
  }

 private:
  using Now = std::chrono::steady_clock;
  Now::time_point end_;
};

}  // namespace os
