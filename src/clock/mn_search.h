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

// nVidia MCP78 FSB PLL: f = N x 50 / M against a 50 MHz reference, M and N 8 bits.
// Scan order: M outer from 1 while M < 255, N inner from 1 to 255.
namespace mcp78 {
inline constexpr double kReferenceMHz = 50.0;
inline constexpr int kMinM = 1, kMaxM = 254;
inline constexpr int kMinN = 1, kMaxN = 255;

inline double Frequency(int n, int m) {
  return n * kReferenceMHz / m;
}

// The pair for `target`; `raising` is target >= the current clock (in whole megahertz).
// Nothing when no pair can reach the target.
std::optional<MnPair> Search(double target, bool raising);
}  // namespace mcp78

// nVidia MCP7A FSB PLL in PCI 0:3.3: f = RefN x N x 25 / (M x RefM x PostDiv), the 25 MHz
// crystal behind a reference stage RefN / (RefM x PostDiv). M and N are 8-bit fields.
// Scan order: downward from start values M0 and N0 chosen so that N0 / M0 is just at or below
// the target: M outer from M0 down to 2, N inner from N0 down to 11.
namespace mcp7a {
inline constexpr double kCrystalMHz = 25.0;
inline constexpr int kMinM = 2, kMinN = 11;
inline constexpr int kMaxField = 255;  // M and N registers are 8 bits

struct Reference {
  int refN = 0;
  int refM = 0;
  int postDiv = 1;
  // The reference clock RefN x 25 / (RefM x PostDiv); 0 when the stage has no divider.
  double MHz() const {
    if (refM == 0 || postDiv == 0) return 0.0;
    return refN * kCrystalMHz / (refM * static_cast<double>(postDiv));
  }
};

inline double Frequency(int n, int m, const Reference& r) {
  return r.refN * n * kCrystalMHz / (m * r.refM * static_cast<double>(r.postDiv));
}

struct Start {
  int m0 = 0;
  int n0 = 0;
};
// M0 = integer part of 255 x reference / target, N0 = integer part of M0 x target / reference.
// A reference above the target would start M beyond its 8-bit register; M0 is held to 255 so
// that every pair scanned can be written. Nothing without a reference or a positive target.
std::optional<Start> StartValues(double target, double referenceMHz);

// The pair for `target`; `raising` is target >= the current clock (in whole megahertz).
// Nothing when no pair can reach the target or the reference stage has no divider.
std::optional<MnPair> Search(double target, bool raising, const Reference& reference);
}  // namespace mcp7a

}  // namespace clocks
