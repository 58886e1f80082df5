// The clock-chip models behind AddClockGenerator, by maker, and what their descriptions share.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "sim/clock_chips.h"

namespace sim {

// The clock generator answers at 0x69 (0xD2 in 8-bit form) on every board.
inline constexpr uint8_t kClockChipAddress = 0x69;
inline constexpr double kCrystalMHz = 14.31818;

// The frequencies the BSEL straps of Intel boards select, codes 0 to 7 (the reserved code 7
// gives 200 MHz).
inline constexpr std::array<double, 8> kBselMHz{800.0 / 3,  400.0 / 3, 200.0, 500.0 / 3,
                                                1000.0 / 3, 100.0,     400.0, 200.0};

// A register the chip wires to a fixed value (an identification byte): writes leave it so.
struct WiredRegister {
  size_t reg;
  uint8_t value;
};

// The ICS and RTM models; null for a kind of the other maker.
std::unique_ptr<ClockChipModel> CreateIcsClockChip(Board& board, const ClockGenDef& def);
std::unique_ptr<ClockChipModel> CreateRtmClockChip(Board& board, const ClockGenDef& def);

// The frequency a table of straps selects: the index wraps around a shorter table, as chips
// that decode fewer strap bits do.
inline double StrapMHz(std::span<const double> table, unsigned select) {
  return table.empty() ? 0.0 : table[select % table.size()];
}

// A chip ROM's setting for a frequency: the pair (m, n) in the given ranges whose
// `frequency(m, n)` comes nearest `mhz` (the first such pair in m-outer order).
template <typename Frequency>
std::pair<int, int> NearestPair(double mhz, int mFirst, int mLast, int nFirst, int nLast,
                                Frequency frequency) {
  std::pair<int, int> best{mFirst, nFirst};
  double bestError = INFINITY;
  for (int m = mFirst; m <= mLast; ++m)
    for (int n = nFirst; n <= nLast; ++n) {
      const double error = std::fabs(frequency(m, n) - mhz);
      if (error < bestError) {
        bestError = error;
        best = {m, n};
      }
    }
  return best;
}

}  // namespace sim
