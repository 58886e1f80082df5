// velotune-cli: the command-line front end.
#pragma once

#include <iosfwd>

namespace cli {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;   // a guard refused the start, or a command failed
inline constexpr int kExitUsage = 2;     // bad option, value or argument; nothing was written
inline constexpr int kExitNoDriver = 3;  // the hardware cannot be reached

int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace cli
