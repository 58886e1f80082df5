// Output-divider tables of the clock-generator chips: divider code -> divider. A 0 entry is a
// code without a divider; clocks computed through it read 0.
#pragma once

#include <array>

namespace clocks {

inline constexpr std::array<unsigned, 16> kDividerA{2, 3,  5,  9,  4,  6,  10, 18,
                                                    8, 12, 20, 36, 16, 24, 40, 72};
inline constexpr std::array<int, 16> kDividerB{5,  3,  9,  0, 10, 6,  18, 0,
                                               20, 12, 36, 0, 40, 24, 72, 0};

}  // namespace clocks
