/*
 * Parses a stress program's command line, then opens its titled window and runs rounds until some
 * exit condition holds, turning each outcome into an exit code. Both options share one validator.
 * Help goes to `out` with code 0, and parse errors go to `err` on one line with code 2. The close
 * handler and guard are set up before the window is registered. Each pass of the loop checks every
 * way to stop before it computes a round, so a close request takes effect only between rounds.
 */
#include "stress/runner.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "os/close_request.h"
#include "os/titled_window.h"
#include "stress/screen.h"

namespace stress {
namespace {

constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  its window was asked to close (or SIGINT or SIGTERM came), or the rounds asked for\n"
    "     all passed\n"
    "  1  a round computed a wrong result: one line on the error stream says which\n"
    "  2  bad arguments, or its window could not be opened";

// A count of rounds: digits only, at least 1, and few enough to fit 64 bits.
constexpr size_t kMaxCountDigits = 19;
// Text is rejected if it is empty, longer than 19 characters or holds a non-digit, and then if it
// is all zeros such as "000"; "007" passes as 7. Nineteen digits always fit in uint64_t, whose
// maximum has twenty.
const CLI::Validator kRoundCount(
    [](std::string& text) -> std::string {
      const bool digits = !text.empty() && text.size() <= kMaxCountDigits &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      // An empty returned string is CLI11's sign that the text is valid.
      if (digits && text.find_first_not_of('0') != std::string::npos) return {};
      return "expected a whole number of rounds from 1 up, not \"" + text + "\"";
    },
    "N");

// CLI11 errors and window-registration errors may span lines; joining them keeps each failure to
// one line of the error stream.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

int RunProgram(const Program& program, int argc, const char* const* argv, std::ostream& out,
               std::ostream& err) {
  const std::string name = program.name;
  CLI::App app{name + ": " + program.stresses +
                   "\nRuns rounds, each with new data, until its window \"" + program.title +
                   "\" is asked to close.",
               name};
  app.set_help_flag("-h,--help", "Show this help and exit");
  // Left unset, the rounds have no limit.
  std::optional<uint64_t> rounds;
  app.add_option("--rounds", rounds, "End after N rounds without waiting to be closed")
      ->option_text("N")
      ->check(kRoundCount);
  // Left unset, it compares unequal to every round, so no round is corrupted.
  std::optional<uint64_t> corruptRound;
  app.add_option("--corrupt-round", corruptRound,
                 "Flip one bit of round N's result before it is checked, to see the check "
                 "catch it (exit code 1)")
      ->option_text("N")
      ->check(kRoundCount);
  app.footer(kExitCodes);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << name << ": " << OneLine(e.what()) << "\n";
    return kExitUsage;
  }

  // SIGINT and SIGTERM end the rounds as a close request does.
  os::InstallCloseHandler();
  const os::CloseGuard guard;
  std::string error;
  const auto window = os::TitledWindow::Register(program.title, error);
  if (!window) {
    err << name << ": cannot open the window \"" << program.title << "\": " << OneLine(error)
        << "\n";
    return kExitUsage;
  }
  // On a desktop the rounds show in a window of that title; the close request by title is
  // answered either way.
  const std::unique_ptr<Screen> screen = OpenScreen(program.title);
  // Rounds count from 1. With --rounds 3, rounds 1, 2 and 3 run, and the check at round 4 ends the
  // program with code 0.
  for (uint64_t round = 1;; ++round) {
    if (window->CloseRequested() || os::CloseRequested()) return kExitOk;
    if (screen && screen->Closed()) return kExitOk;
    if (rounds && round > *rounds) return kExitOk;
    // Only the one round named by --corrupt-round gets `corrupt` true. A wrong round ends the
    // program at once with code 1, and later rounds never run.
    if (const Finding wrong = program.round(RoundSeed(round), corruptRound == round)) {
      err << name << ": round " << round << ": " << *wrong << " was wrong\n";
      return kExitWrong;
    }
    // The screen updates and handles its events only after a pass. A close of its window is
    // therefore noticed at the top of the next pass.
    if (screen) screen->RoundPassed(round);
  }
}

}  // namespace stress
