// What both front ends take from their command line and show of it: where the hardware comes
// from (--hardware, --board sim:NAME, --settings), the simulated clock's speed (--time-scale),
// the list of simulated boards, and text for a terminal (control bytes escaped, long arguments
// shortened, numbers in their shortest exact form). Bad values throw UsageError with the message
// the user sees.
#pragma once

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/session.h"

namespace app {

// Bad input on the command line: one line to the error stream, exit code 2, nothing written.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What both front ends take from their command line about the hardware.
struct BackendOptions {
  bool hardware = false;  // the real machine through the Linux back end
  std::string board;      // sim:NAME; empty: the reference board
  std::string settings = "./QXPanel.ini";
  std::optional<std::string> timeScale;
  bool listBoards = false;
};

// The back end the options name: this machine (its /dev, /sys and /proc under
// $VELOTUNE_HARDWARE_ROOT when set), or the simulated board named by `boardOption`.
Backend ResolveBackend(bool hardware, const std::string& boardOption);
// The --time-scale value: a number from 0.1 to 10000.
double ResolveTimeScale(const std::string& text);
// The simulated boards, one per line, name first.
void ListBoards(std::ostream& out);

// Every byte of `text`, escaped.
std::string Printable(std::string_view text);
// An argument as messages quote it: escaped, and cut to its first part when it is long.
std::string Shown(std::string_view text);
// A message as one line of bounded length: one that quotes a very long input (a path of
// thousands of bytes) keeps its beginning and its end, with "..." between.
std::string Bounded(std::string_view message);
// "400", "266.66", "1e+308": never rounded to fewer digits than the value has.
std::string Number(double value);

}  // namespace app
