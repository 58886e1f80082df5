#include "clock/mn_search.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace clocks {
namespace {

// The tolerance after k passes, summed exactly as the scan sums it (k additions of 0.001), so
// that window edges fall where the scan's do. Grown on demand and shared by all searches.
class ToleranceSteps {
 public:
  // The window edge target + tolerance(k) as the scan computes it.
  double Edge(double target, long k, bool raising) {
    Grow(k);
    return target + (raising ? up_[k] : down_[k]);
  }

 private:
  void Grow(long k) {
    if (up_.empty()) {
      up_.push_back(0.0);
      down_.push_back(0.0);
    }
    while (static_cast<long>(up_.size()) <= k) {
      up_.push_back(up_.back() + kSearchToleranceStep);
      down_.push_back(down_.back() - kSearchToleranceStep);
    }
  }
  std::vector<double> up_, down_;
};

// The first pass at which a window edge reaches `f`: raising, target + tol >= f; lowering,
// target + tol <= f. Passes only ever widen the window, so this is a search over a monotone
// sequence. Far-off frequencies (more than kMaxPasses steps) count as unreachable.
constexpr long kMaxPasses = 20'000'000;  // 20 GHz of window: beyond any PLL here

std::optional<long> PassAdmitting(double f, double target, bool raising) {
  thread_local ToleranceSteps steps;
  auto admits = [&](long k) {
    const double edge = steps.Edge(target, k, raising);
    return raising ? f <= edge : edge <= f;
  };
  // Estimate from the distance, then settle on the exact first pass around it.
  const double distance = std::fabs(f - target) / kSearchToleranceStep;
  if (!(distance < static_cast<double>(kMaxPasses))) return std::nullopt;
  long k = static_cast<long>(distance);
  while (k > 0 && admits(k - 1))
    --k;
  while (!admits(k)) {
    if (++k > kMaxPasses) return std::nullopt;
  }
  return k;
}

}  // namespace

namespace ics926 {

std::optional<MnPair> Search(double target, bool raising, unsigned divider) {
  if (divider == 0 || !std::isfinite(target)) return std::nullopt;
  // Per M the frequency rises with N, so the candidate of an M is its N nearest the target on
  // the allowed side: the smallest N with f >= target (raising) or the largest with f <= target
  // (lowering). The best M is the one whose candidate the window admits first.
  struct Best {
    int m = 0;
    int n = 0;
    long pass = 0;
  };
  std::optional<Best> best;
  for (int m = kMinM; m <= kMaxM; ++m) {
    const int lowN = m == kMinM ? kFirstN : kMinN;
    const double estimate = target * m * divider / (kCrystalMHz * 2);
    int n;
    if (raising) {
      // Smallest N with Frequency >= target.
      n = static_cast<int>(std::clamp(std::ceil(estimate), double(lowN), double(kMaxN)));
      while (n > lowN && Frequency(n - 1, m, divider) >= target)
        --n;
      while (n <= kMaxN && Frequency(n, m, divider) < target)
        ++n;
      if (n > kMaxN) continue;
    } else {
      // Largest N with Frequency <= target.
      n = static_cast<int>(std::clamp(std::floor(estimate), double(lowN), double(kMaxN)));
      while (n < kMaxN && Frequency(n + 1, m, divider) <= target)
        ++n;
      while (n >= lowN && Frequency(n, m, divider) > target)
        --n;
      if (n < lowN) continue;
    }
    const auto pass = PassAdmitting(Frequency(n, m, divider), target, raising);
    if (pass && (!best || *pass < best->pass)) best = Best{m, n, *pass};
  }
  if (!best) return std::nullopt;
  if (raising) return MnPair{best->m, best->n};
  // Lowering: the window at the winning pass may hold several N of the winning M; the scan meets
  // the smallest of them first.
  thread_local ToleranceSteps steps;
  const double edge = steps.Edge(target, best->pass, false);
  int n = best->n;
  const int lowN = best->m == kMinM ? kFirstN : kMinN;
  while (n > lowN && Frequency(n - 1, best->m, divider) >= edge)
    --n;
  return MnPair{best->m, n};
}

}  // namespace ics926
}  // namespace clocks
