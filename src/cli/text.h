// Text for the terminal: control bytes and bytes outside printable ASCII shown as \xNN
// escapes, long arguments shortened, numbers in their shortest exact form.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Every byte of `text`, escaped.
std::string Printable(std::string_view text);
// An argument as messages quote it: escaped, and cut to its first part when it is long.
std::string Shown(std::string_view text);
// "400", "266.66", "1e+308": never rounded to fewer digits than the value has.
std::string Number(double value);

}  // namespace cli
