// The loop every stress program runs: it opens a window under its title, then runs rounds of
// its kernel, each with a new seed, until another program asks the window to close (or SIGINT
// or SIGTERM arrives), a given number of rounds has passed, or a round computes a wrong
// result.
#pragma once

#include <cstdint>
#include <ostream>

#include "stress/kernels.h"

namespace stress {

inline constexpr int kExitOk = 0;     // closed on request, or the rounds asked for all passed
inline constexpr int kExitWrong = 1;  // a round's result was wrong: the processor miscomputed
inline constexpr int kExitUsage = 2;  // bad arguments, or the window could not be opened

struct Program {
  const char* name;      // the executable's name, which starts each message
  const char* title;     // its window's title, by which other programs ask it to close
  const char* stresses;  // what it loads and checks, for --help
  Finding (*round)(uint64_t seed, bool corrupt);
};

// Runs `program` with the command line `argv`; the exit code.
int RunProgram(const Program& program, int argc, const char* const* argv, std::ostream& out,
               std::ostream& err);

}  // namespace stress
