// The M/N searches written literally as the scans they describe: pass after pass over every
// pair in scan order, the window beside the target widening by 0.001 MHz per pass. The fast
// searches of the program must pick exactly the same pair; these are the references the tests
// and the benchmark compare them with. A scan that finds nothing within `maxPasses` gives up
// (the literal scan would run for ever).
#pragma once

#include <optional>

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

}  // namespace reference
