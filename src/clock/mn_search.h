// M/N searches of the PLLs that are programmed through a reference divider M and a feedback
// multiplier N. A search picks the pair whose frequency lies in the narrowest window beside
// the target that admits any pair: at or above it when raising the clock, at or below it when
// lowering. The window starts empty and widens by 0.001 MHz per pass, and of the pairs a pass
// admits the first in scan order wins; the functions here pick exactly that pair without
// scanning pass after pass.
#pragma once

#include <optional>

namespace clocks {

struct MnPair {
  int m = 0;
  int n = 0;
  bool operator==(const MnPair&) const = default;
};

// The window's growth per pass, MHz.
inline constexpr double kSearchToleranceStep = 0.001;

// ICS9LPRS926 CPU PLL: f = N x 2 x 14.31818 / (M x divider), M 5..63, N up to 1023 (10 bits).
// Scan order: M outer from 5, N inner (from 5 for the first M, from 1 after that).
namespace ics926 {
inline constexpr double kCrystalMHz = 14.31818;
inline constexpr int kMinM = 5, kMaxM = 63;
inline constexpr int kFirstN = 5, kMinN = 1, kMaxN = 1023;

// The frequency of a pair, evaluated exactly as the scan evaluates it.
inline double Frequency(int n, int m, unsigned divider) {
  return n * kCrystalMHz * 2 / (m * static_cast<double>(divider));
}

// The pair for `target`; `raising` is target >= the current clock. Nothing when no pair can
// reach the target (the scan would never end) or the divider is 0.
std::optional<MnPair> Search(double target, bool raising, unsigned divider);
}  // namespace ics926

}  // namespace clocks
