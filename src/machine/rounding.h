// Rounding as displayed values are rounded: clocks, voltages and temperatures are formatted
// with a fixed number of decimals and read back.
#pragma once

namespace machine {

// `value` formatted with `decimals` fixed decimals and read back, an exact half rounding away
// from zero as a reader would (0.25 -> 0.3).
double RoundTo(double value, int decimals);

}  // namespace machine
