// The M/N searches written literally as the scans they describe: pass after pass over every
// pair in scan order, the window beside the target widening by 0.001 MHz per pass. The fast
// searches of the program must pick exactly the same pair; these are the references the tests
// and the benchmark compare them with. A scan that finds nothing within `maxPasses` gives up
// (the literal scan would run for ever).
#pragma once

#include <optional>
#include <vector>

#include "clock/mn_search.h"

namespace reference {

inline std::optional<clocks::MnPair> Ics926Scan(double target, double current, unsigned div,
                                                long maxPasses = 100000) {
  using namespace clocks::ics926;
  double tolerance = 0.0;
  for (long pass = 0; pass < maxPasses; ++pass) {
    int n = 5, m = 5;
    while (m <= 63) {
      const double f = Frequency(n, m, div);
      const bool accept = target >= current ? (target <= f && f <= target + tolerance)
                                            : (target + tolerance <= f && f <= target);
      if (accept) return clocks::MnPair{m, n};
      n += 1;
      if (n > 1023) {
        n = 1;
        m += 1;
      }
    }
    if (target >= current)
      tolerance += 0.001;
    else
      tolerance -= 0.001;
  }
  return std::nullopt;
}

// The scans below work out the frequency of every pair once, in scan order, and then go
// through them all on every pass. A pass looks for the first frequency in the window: at or
// above the target when raising (target >= current), at or below it when lowering.
struct ScannedPairs {
  std::vector<clocks::MnPair> pairs;
  std::vector<double> frequencies;
  void Add(int m, int n, double f) {
    pairs.push_back({m, n});
    frequencies.push_back(f);
  }
};

// Pass after pass, the tolerance widened by 0.001 MHz each time on the side away from the
// current clock.
inline std::optional<clocks::MnPair> ScanPasses(const ScannedPairs& s, double target,
                                                double current, long maxPasses) {
  if (s.pairs.empty()) return std::nullopt;
  double tolerance = 0.0;
  for (long pass = 0; pass < maxPasses; ++pass) {
    const bool raising = target >= current;
    const double lo = raising ? target : target + tolerance;
    const double hi = raising ? target + tolerance : target;
    for (size_t i = 0; i < s.frequencies.size(); ++i)
      if (lo <= s.frequencies[i] && s.frequencies[i] <= hi) return s.pairs[i];
    if (raising)
      tolerance += 0.001;
    else
      tolerance -= 0.001;
  }
  return std::nullopt;
}

// MCP78: M from 1 while M < 255, N from 1 to 255, wrapping to 1 with M += 1.
inline std::optional<clocks::MnPair> Mcp78Scan(double target, double current,
                                               long maxPasses = 100000) {
  using namespace clocks::mcp78;
  ScannedPairs s;
  int n = 1, m = 1;
  while (m < 255) {
    s.Add(m, n, Frequency(n, m));
    n += 1;
    if (n > 255) {
      n = 1;
      m += 1;
    }
  }
  return ScanPasses(s, target, current, maxPasses);
}

// MCP7A: M0 = integer part of 255 x reference / target (held to the 8-bit register), N0 =
// integer part of M0 x target / reference; N counts down from N0 to 11, then M decreases by 1
// and N restarts at N0; the pass ends when M falls below 2.
inline std::optional<clocks::MnPair> Mcp7aScan(double target, double current,
                                               const clocks::mcp7a::Reference& r,
                                               long maxPasses = 100000) {
  using namespace clocks::mcp7a;
  const double reference = r.refN * 25.0 / (r.refM * static_cast<double>(r.postDiv));
  const double m0Unheld = 255.0 * reference / target;
  const int m0 = m0Unheld >= 255.0 ? 255 : static_cast<int>(m0Unheld);
  const int n0 = static_cast<int>(m0 * target / reference);
  ScannedPairs s;
  for (int m = m0; m >= 2; --m)
    for (int n = n0; n >= 11; --n)
      s.Add(m, n, Frequency(n, m, r));
  return ScanPasses(s, target, current, maxPasses);
}

}  // namespace reference
