#include "machine/rounding.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace machine {
namespace {

// Digits beyond the rounding position that decide it: enough that a value that is not an exact
// half never formats as one.
constexpr int kGuardDigits = 40;

// Adds one unit in the last place to a decimal text of digits and at most one point.
void IncrementDecimal(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] == '.') continue;
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

}  // namespace

double RoundTo(double value, int decimals) {
  if (!std::isfinite(value) || decimals < 0) return 0.0;
  char text[512];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, std::fabs(value),
                                       std::chars_format::fixed, decimals + kGuardDigits);
  if (ec != std::errc()) return value;
  const std::string_view all(text, static_cast<size_t>(end - text));
  const size_t point = all.find('.');
  const size_t keep = point + (decimals > 0 ? static_cast<size_t>(decimals) + 1 : 0);
  std::string kept(all.substr(0, keep));
  // The remainder is at least a half exactly when its first digit is 5 or more.
  if (all[point + static_cast<size_t>(decimals) + 1] >= '5') IncrementDecimal(kept);
  double back = 0.0;
  std::from_chars(kept.data(), kept.data() + kept.size(), back);
  return std::signbit(value) && back != 0.0 ? -back : back;
}

}  // namespace machine
