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
    const auto at = static_cast<size_t>(k);
    return target + (raising ? up_[at] : down_[at]);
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
// sequence. Far-off frequencies (more than kMaxPasses steps) count as unreachable: no PLL here
// has a gap of a gigahertz between neighbouring settings, and the table of sums stays small.
constexpr long kMaxPasses = 1'000'000;  // 1 GHz of window

// One table of tolerance sums per thread, shared by all searches.
ToleranceSteps& Steps() {
  thread_local ToleranceSteps steps;
  return steps;
}

std::optional<long> PassAdmitting(double f, double target, bool raising) {
  ToleranceSteps& steps = Steps();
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

// A scan of M (outer) and N (inner) over a PLL whose frequency rises with N for a fixed M.
struct ScanOrder {
  int mFirst, mLast;  // M from mFirst to mLast inclusive, either way
  int nLow, nHigh;    // the N range of every M
  bool nUpward;       // N from nLow up (else from nHigh down)
};

// The pair the scan picks. Per M, the N nearest the target on the allowed side is the pair the
// widening window admits first, so the first pass that admits anything is the one that admits
// the nearest of these candidates. Of the pairs that pass admits, the scan meets first the
// first M in scan order whose candidate lies in the window, and within that M the first N in
// scan order inside the window.
template <typename Frequency>
std::optional<MnPair> FirstInNarrowestWindow(double target, bool raising, const ScanOrder& scan,
                                             Frequency frequency) {
  if (!std::isfinite(target) || scan.nLow > scan.nHigh) return std::nullopt;
  // Smallest N with frequency >= value (nHigh + 1 when none), and largest N with
  // frequency <= value (nLow - 1 when none).
  auto firstAtOrAbove = [&](int m, double value) {
    int lo = scan.nLow, hi = scan.nHigh + 1;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (frequency(mid, m) >= value)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  };
  auto lastAtOrBelow = [&](int m, double value) {
    int lo = scan.nLow - 1, hi = scan.nHigh;
    while (lo < hi) {
      const int mid = lo + (hi - lo + 1) / 2;
      if (frequency(mid, m) <= value)
        lo = mid;
      else
        hi = mid - 1;
    }
    return lo;
  };
  // The candidate frequency of an M; nothing when no N of it lies on the allowed side.
  auto candidate = [&](int m) -> std::optional<double> {
    const int n = raising ? firstAtOrAbove(m, target) : lastAtOrBelow(m, target);
    if (n < scan.nLow || n > scan.nHigh) return std::nullopt;
    return frequency(n, m);
  };
  const int mStep = scan.mFirst <= scan.mLast ? 1 : -1;
  auto eachM = [&](auto visit) {
    for (int m = scan.mFirst;; m += mStep) {
      if (visit(m)) return;
      if (m == scan.mLast) return;
    }
  };

  std::optional<double> nearest;
  eachM([&](int m) {
    const auto f = candidate(m);
    if (f && (!nearest || (raising ? *f < *nearest : *f > *nearest))) nearest = f;
    return false;
  });
  if (!nearest) return std::nullopt;
  const auto pass = PassAdmitting(*nearest, target, raising);
  if (!pass) return std::nullopt;
  const double edge = Steps().Edge(target, *pass, raising);

  std::optional<int> chosen;
  eachM([&](int m) {
    const auto f = candidate(m);
    if (f && (raising ? *f <= edge : *f >= edge)) chosen = m;
    return chosen.has_value();
  });
  const int m = *chosen;
  const int n = raising ? (scan.nUpward ? firstAtOrAbove(m, target) : lastAtOrBelow(m, edge))
                        : (scan.nUpward ? firstAtOrAbove(m, edge) : lastAtOrBelow(m, target));
  return MnPair{m, n};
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
  const double edge = Steps().Edge(target, best->pass, false);
  int n = best->n;
  const int lowN = best->m == kMinM ? kFirstN : kMinN;
  while (n > lowN && Frequency(n - 1, best->m, divider) >= edge)
    --n;
  return MnPair{best->m, n};
}

}  // namespace ics926

namespace mcp78 {

std::optional<MnPair> Search(double target, bool raising) {
  return FirstInNarrowestWindow(target, raising, ScanOrder{kMinM, kMaxM, kMinN, kMaxN, true},
                                [](int n, int m) { return Frequency(n, m); });
}

}  // namespace mcp78

namespace mcp7a {

std::optional<Start> StartValues(double target, double referenceMHz) {
  if (!(referenceMHz > 0.0) || !(target > 0.0) || !std::isfinite(target) ||
      !std::isfinite(referenceMHz))
    return std::nullopt;
  const double m0 = 255.0 * referenceMHz / target;
  Start s;
  s.m0 = m0 >= kMaxField ? kMaxField : static_cast<int>(m0);
  s.n0 = static_cast<int>(s.m0 * target / referenceMHz);
  return s;
}

std::optional<MnPair> Search(double target, bool raising, const Reference& reference) {
  const auto start = StartValues(target, reference.MHz());
  if (!start || start->m0 < kMinM) return std::nullopt;
  return FirstInNarrowestWindow(target, raising,
                                ScanOrder{start->m0, kMinM, kMinN, start->n0, false},
                                [&](int n, int m) { return Frequency(n, m, reference); });
}

}  // namespace mcp7a
}  // namespace clocks
