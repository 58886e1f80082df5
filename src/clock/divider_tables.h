// Output-divider tables of the clock-generator chips: divider code -> divider. A 0 entry is a
// code without a divider; clocks computed through it read 0.
#pragma once

#include <array>
#include <cstddef>

namespace clocks {

// CPU dividers of the ICS Intel and AMD parts.
inline constexpr std::array<unsigned, 16> kDividerA{2, 3,  5,  9,  4,  6,  10, 18,
                                                    8, 12, 20, 36, 16, 24, 40, 72};
// PCI-Express and PCI dividers of the ICS9LPRS926.
inline constexpr std::array<unsigned, 16> kDividerB{5,  3,  9,  0, 10, 6,  18, 0,
                                                    20, 12, 36, 0, 40, 24, 72, 0};
// CPU and PCI-Express dividers of the ICS952906, ICS951464 and ICS9LPRS509.
inline constexpr std::array<unsigned, 16> kDividerC{2, 3,  5,  7,  4,  6,  10, 14,
                                                    8, 12, 20, 28, 16, 24, 40, 56};
// CPU dividers of the ICS951464.
inline constexpr std::array<unsigned, 16> kDividerD{2, 3,  5,  15, 4,  6,  10, 30,
                                                    8, 12, 20, 60, 16, 24, 40, 120};
// PCI dividers of the ICS951464.
inline constexpr std::array<unsigned, 16> kDividerE{4,  3,  5,  15, 8,  6,  10, 30,
                                                    16, 12, 20, 60, 32, 24, 40, 120};
// CPU dividers of the RTM parts (register 28 or 29 bits 6-4).
inline constexpr std::array<unsigned, 8> kDividerF{2, 3, 4, 6, 8, 5, 4, 5};
// CPU dividers of the RTM862.
inline constexpr std::array<unsigned, 8> kDividerG{2, 3, 4, 5, 6, 8, 10, 2};
// PCI-Express and PCI dividers of the RTM866/522.
inline constexpr std::array<unsigned, 8> kDividerJ{0, 0, 24, 30, 32, 21, 31, 32};
// PCI-Express dividers of the RTM866/870 parts, indexed by twice the 3-bit code.
inline constexpr std::array<unsigned, 16> kDividerK{8,  10, 8,  20, 24, 30, 0,  0,
                                                    24, 30, 32, 21, 31, 32, 48, 26};
// PCI-Express dividers of the ICS9LPRS509.
inline constexpr std::array<unsigned, 16> kDividerL{5,  3,  0, 0, 10, 6,  0, 0,
                                                    20, 12, 0, 0, 40, 24, 2, 3};
// PCI dividers of the ICS9LPRS509.
inline constexpr std::array<unsigned, 16> kDividerP{0, 3,  9,  0, 0, 6,  18, 0,
                                                    0, 12, 36, 0, 0, 24, 72, 0};

// The divider of `code` in `table`; codes beyond the table have no divider.
template <size_t N>
constexpr unsigned DividerOf(const std::array<unsigned, N>& table, unsigned code) {
  return code < N ? table[code] : 0;
}

}  // namespace clocks
