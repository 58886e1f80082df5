// Text for the terminal, as both front ends write it (app/front_end.h).
#pragma once

#include <cstdio>
#include <string>

#include "app/front_end.h"

namespace cli {

using app::Number;
using app::Printable;
using app::Shown;

// A clock with `decimals` places: "333.3 MHz".
inline std::string MHz(double v, int decimals = 1) {
  char s[64];
  std::snprintf(s, sizeof s, "%.*f MHz", decimals, v);
  return s;
}

}  // namespace cli
