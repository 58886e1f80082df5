// velotune-cli: the command-line front end.
#pragma once

#include <iosfwd>

namespace cli {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;   // a guard refused the start, or a command failed
inline constexpr int kExitUsage = 2;     // bad option, value or argument; nothing was written
inline constexpr int kExitNoDriver = 3;  // the hardware cannot be reached
// The simulated machine hung at a clock above its highest stable one: a watchdog reset it (4),
// or nothing was armed and it stays hung until `sim reset` (5).
inline constexpr int kExitHungReset = 4;
inline constexpr int kExitHung = 5;

// `standalone`: the process is velotune-cli itself, so that a simulated machine that hangs
// ends it at once, as a power loss ends a real program; in-process callers (tests) get the
// exit code when the command returns.
int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
        bool standalone = false);

}  // namespace cli
