// Programming tables of the nVidia chipset PLLs that are set from a table rather than searched:
// one (N, M) pair per whole megahertz of FSB. The PLL makes N x c / M from a reference c, and a
// row holds a pair that lands within about 1 MHz of its clock and fits the PLL's fields. The
// tables are worked out here at compile time: each row is the pair nearest to its clock, except
// the rows the chipset vendor's own tables are known to hold, which are kept as they ship.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace clocks::nvidia {

struct PllPair {
  uint16_t n = 0;
  uint16_t m = 0;
  bool operator==(const PllPair&) const = default;
};

// The frequency of a pair, as the chip makes it.
constexpr double PairMHz(PllPair p, double referenceMHz) {
  return p.m == 0 ? 0.0 : p.n * referenceMHz / p.m;
}

namespace detail {
constexpr double Distance(double a, double b) {
  return a < b ? b - a : a - b;
}
}  // namespace detail

// The pair with N in 1..maxN and M in 1..maxM whose frequency is nearest to `mhz`; of equally
// near pairs the one with the smallest M.
constexpr PllPair NearestPair(double mhz, double referenceMHz, int maxN, int maxM) {
  PllPair best{};
  double bestError = 0.0;
  for (int m = 1; m <= maxM; ++m) {
    int n = static_cast<int>(mhz * m / referenceMHz + 0.5);
    if (n < 1) n = 1;
    if (n > maxN) n = maxN;
    const PllPair p{static_cast<uint16_t>(n), static_cast<uint16_t>(m)};
    const double error = detail::Distance(PairMHz(p, referenceMHz), mhz);
    if (best.m == 0 || error < bestError) {
      best = p;
      bestError = error;
    }
  }
  return best;
}

// A row of a vendor table: its whole-megahertz clock and the pair it holds.
struct VendorRow {
  int mhz;
  PllPair pair;
};

// `Rows` rows for firstMHz, firstMHz + 1, ...; vendor rows replace the computed ones.
template <size_t Rows>
constexpr std::array<PllPair, Rows> PairTable(double firstMHz, double referenceMHz, int maxN,
                                              int maxM, std::initializer_list<VendorRow> vendor) {
  std::array<PllPair, Rows> table{};
  for (size_t k = 0; k < Rows; ++k)
    table[k] = NearestPair(firstMHz + static_cast<double>(k), referenceMHz, maxN, maxM);
  for (const VendorRow& row : vendor)
    table[static_cast<size_t>(row.mhz - static_cast<int>(firstMHz))] = row.pair;
  return table;
}

// ---- nForce PLL word (NF520/560/570LT, NF630a, MCP61) ----------------------------------------
// The PLL word at PllPort + 8 holds N in bits 16-9 (8 bits) and M in bits 8-0 (9 bits).

inline constexpr int kWordMaxN = 0xFF;
inline constexpr int kWordMaxM = 0x1FF;

// NF520/560/570LT: c = 193.75 MHz, 200 to 250 MHz. The vendor table runs 200 MHz at 200.93 MHz
// and 201 MHz at 201.5 MHz.
inline constexpr double kNf520ReferenceMHz = 193.75;
inline constexpr int kNf520FirstMHz = 200, kNf520LastMHz = 250;
inline constexpr auto kNf520Table = PairTable<kNf520LastMHz - kNf520FirstMHz + 1>(
    kNf520FirstMHz, kNf520ReferenceMHz, kWordMaxN, kWordMaxM, {{200, {84, 81}}, {201, {26, 25}}});

// NF630a: c = 118.75 MHz, 200 to 300 MHz.
inline constexpr double kNf630aReferenceMHz = 118.75;
inline constexpr int kNf630aFirstMHz = 200, kNf630aLastMHz = 300;
inline constexpr auto kNf630aTable = PairTable<kNf630aLastMHz - kNf630aFirstMHz + 1>(
    kNf630aFirstMHz, kNf630aReferenceMHz, kWordMaxN, kWordMaxM, {});

// MCP61: c = 193.75 MHz, 201 to 450 MHz from the table; 200 MHz is a fixed pair of its own,
// 0x1C / 0x1B (200.93 MHz), written with other loop settings.
inline constexpr double kMcp61ReferenceMHz = 193.75;
inline constexpr int kMcp61FirstMHz = 201, kMcp61LastMHz = 450;
inline constexpr auto kMcp61Table = PairTable<kMcp61LastMHz - kMcp61FirstMHz + 1>(
    kMcp61FirstMHz, kMcp61ReferenceMHz, kWordMaxN, kWordMaxM, {});
inline constexpr int kMcp61FixedMHz = 200;
inline constexpr PllPair kMcp61FixedPair{0x1C, 0x1B};

// ---- NF630i ----------------------------------------------------------------------------------
// The FSB PLL of 0:3.4 takes N and M as bytes and runs from the reference PLL the BIOS sets to
// 100 MHz (25 MHz x 0x7D / 0x7C). One table per default-FSB strap; row k is the default FSB
// + k MHz.

inline constexpr double kNf630iReferenceMHz = 100.0;
inline constexpr int kNf630iMaxN = 0xFF, kNf630iMaxM = 0xFF;
inline constexpr int kNf630iRows = 101;
using Nf630iTable = std::array<PllPair, kNf630iRows>;

constexpr Nf630iTable Nf630iTableFrom(double defaultMHz) {
  return PairTable<kNf630iRows>(defaultMHz, kNf630iReferenceMHz, kNf630iMaxN, kNf630iMaxM, {});
}
inline constexpr Nf630iTable kNf630iTable266 = Nf630iTableFrom(266.66);
inline constexpr Nf630iTable kNf630iTable133 = Nf630iTableFrom(133.33);
inline constexpr Nf630iTable kNf630iTable200 = Nf630iTableFrom(200.0);
inline constexpr Nf630iTable kNf630iTable333 = Nf630iTableFrom(333.33);

}  // namespace clocks::nvidia
