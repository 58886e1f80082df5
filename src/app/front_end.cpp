#include "app/front_end.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "machine/settings.h"
#include "sim/catalog.h"

namespace app {
namespace {

constexpr const char* kSimPrefix = "sim:";
// Where the Linux back end finds the kernel's /dev and /sys trees, for tests and chroots.
constexpr const char* kHardwareRootVariable = "VELOTUNE_HARDWARE_ROOT";
// The simulated clock's speed-ups a user may ask for: within them every wait of the program,
// from a 1 ms poll to a watchdog's minute, stays a real wait of sensible length.
constexpr double kMinTimeScale = 0.1, kMaxTimeScale = 10000.0;
// Longest argument quoted whole; a longer one is cut, and says so.
constexpr size_t kShownLength = 40;
// A message keeps this much of its beginning and of its end when it is cut.
constexpr size_t kMessageHead = 240, kMessageTail = 160;

const sim::BoardDef& ResolveBoard(const std::string& option) {
  if (option.empty()) return sim::ReferenceBoard();
  if (option.rfind(kSimPrefix, 0) != 0)
    throw UsageError("--board: '" + Shown(option) +
                     "' is not a simulated board; write sim:NAME (see --list-boards)");
  const std::string name = option.substr(std::char_traits<char>::length(kSimPrefix));
  const sim::BoardDef* def = sim::FindBoard(name);
  if (!def)
    throw UsageError("--board: no simulated board named '" + Shown(name) + "' (see --list-boards)");
  return *def;
}

}  // namespace

Backend ResolveBackend(bool hardware, const std::string& boardOption) {
  Backend backend;
  if (hardware) {
    backend.kind = Backend::Kind::kHardware;
    if (const char* root = std::getenv(kHardwareRootVariable); root && *root)
      backend.hardwareRoot = root;
  } else {
    backend.kind = Backend::Kind::kSimulated;
    backend.board = &ResolveBoard(boardOption);
  }
  return backend;
}

double ResolveTimeScale(const std::string& text) {
  const auto scale = machine::ParseNumber(text);
  if (!scale || *scale < kMinTimeScale || *scale > kMaxTimeScale)
    throw UsageError("--time-scale: '" + Shown(text) + "' is not a number from " +
                     Number(kMinTimeScale) + " to " + Number(kMaxTimeScale));
  return *scale;
}

void ListBoards(std::ostream& out) {
  for (const sim::BoardDef& b : sim::Catalog()) {
    out << b.name;
    for (size_t pad = b.name.size(); pad < 14; ++pad)
      out << ' ';
    out << "  " << b.description;
    if (&b == &sim::ReferenceBoard()) out << " (default)";
    out << "\n";
  }
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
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
  return Printable(text.substr(0, kShownLength)) + "...";
}

std::string Bounded(std::string_view message) {
  if (message.size() <= kMessageHead + kMessageTail) return std::string(message);
  return std::string(message.substr(0, kMessageHead)) + "..." +
         std::string(message.substr(message.size() - kMessageTail));
}

std::string Number(double value) {
  return machine::FormatNumber(value);
}

}  // namespace app
