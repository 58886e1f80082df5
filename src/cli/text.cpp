/*
 * Makes text fit for the terminal: Printable escapes every byte outside printable ASCII, Shown
 * also cuts long text to 40 characters, and Number delegates to machine::FormatNumber.
 */
#include "cli/text.h"

#include <cstdio>

#include "machine/settings.h"

namespace cli {
namespace {
// Longest argument quoted whole; a longer one is cut, and says so.
constexpr size_t kShownLength = 40;
}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Backslash is escaped too, so a literal "\x41" in the input cannot pass for an escape.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      out += esc;
    }
  }
  return out;
}

std::string Shown(std::string_view text) {
  if (text.size() <= kShownLength) return Printable(text);
  // A 50-character argument shows as its first 40 characters, escaped, followed by "...".
  return Printable(text.substr(0, kShownLength)) + "...";
}

std::string Number(double value) {
  return machine::FormatNumber(value);
}

}  // namespace cli
