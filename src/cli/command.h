// What the commands of velotune-cli share: the global options, the streams, opening a session
// on the chosen back end, and the table commands register themselves in.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/session.h"
#include "cli/options.h"
#include "os/ui.h"

namespace cli {

struct GlobalOptions : BackendOptions {
  bool force = false;  // SMBus writes even where the kernel's own driver owns the controller
  bool yes = false;
  bool trace = false;
};

// One session on the chosen back end, with the front end's dispatcher and prompts.
struct Session {
  os::CliDispatcher ui;
  std::unique_ptr<os::CliPrompts> prompts;
  std::unique_ptr<app::Session> app;
  // The command only reads (BeginReading): what could not be kept on disk is a warning.
  bool readsOnly = false;
};

struct Context {
  GlobalOptions global;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  app::Backend backend;

  // Opens the session: 0 when it runs, else the exit code to end with (the reason already
  // shown). Warnings about the files behind it are shown.
  int Open(Session& s);
  // Asks before a write to real hardware (never on the simulated board).
  bool Confirm(Session& s, const std::string& what);
  // Asks before a long procedure, on any board, unless --yes was given.
  bool Ask(Session& s, const std::string& title, const std::string& question);
  // The options a session of this run takes.
  app::SessionOptions Options(os::UserPrompts* prompts, os::UiDispatcher* ui);
  // Begins a command that only reads: the first run's bookkeeping is written when it can be
  // (a read-only settings file keeps it out, and the command goes on).
  void BeginReading(Session& s);
  // Ends a command: a failure to keep something on disk is reported, and fails a command that
  // changed something; for one that only reads it is a warning.
  int Finish(Session& s, int code);
  // Before a command that writes to the hardware: when the last run ended during a clock change,
  // the clock is recovered first, what was done is said, and its watchdog's quiet periods pass.
  // 0, or the exit code to end with when the recovery failed or was interrupted.
  int RecoverFirst(Session& s);
  // After a clock change: waits until the watchdog's quiet periods have passed (a countdown on
  // a terminal), so that the command ends with the change over and the watchdog stopped; an
  // interrupt (Ctrl-C) stops the wait and the watchdog at once. 0, or the exit code to end
  // with when interrupted.
  int AwaitQuietPeriods(Session& s);
  // Whether the output is a terminal (a countdown is drawn in place there).
  bool interactive = false;
  // See Run.
  bool standalone = false;
  // The exit code a hang of the simulated machine left (0: none); set from the thread whose
  // request found it.
  std::atomic<int> hangCode{0};
  // What a hang of the simulated machine does: one line, then the process ends (standalone) or
  // the code is kept for the end of the command.
  void HangEnded(const sim::HangEnd& end);
  // One line to the error stream after the program's name.
  void Fail(const std::string& message);
};

using CommandRun = std::function<int(Context&)>;

// The clocks as one line, with the board's default.
void PrintClocks(std::ostream& out, const app::Snapshot& s);
// Opens the session and checks it has a clock generator: 0, or the exit code to end with.
int OpenWithClock(Context& ctx, Session& s);
// Runs a watched clock change: the recovery a crashed run left pending first (unless the change
// is the restoration itself), then the change (Ctrl-C stops it between steps), then the quiet
// periods of the watchdog, then the clocks. A successful change's message, if any, follows
// "Done: "; a failed one's ends the command with exit code 1.
int WatchedChange(Context& ctx, Session& s,
                  const std::function<app::OperationResult(const app::Progress&)>& change,
                  bool recoverFirst = true);

// Commands add their subcommands to the application and say what runs when one was parsed.
class CommandTable {
 public:
  void Add(CLI::App* command, CommandRun run) { entries_.push_back({command, std::move(run)}); }
  // The parsed command's run, or nothing when none was parsed.
  const CommandRun* Parsed() const;

 private:
  struct Entry {
    CLI::App* command;
    CommandRun run;
  };
  std::vector<Entry> entries_;
};

void AddStatusCommands(CLI::App& app, CommandTable& table);
void AddSimCommands(CLI::App& app, CommandTable& table);
void AddClockCommands(CLI::App& app, CommandTable& table);
void AddSmbusCommands(CLI::App& app, CommandTable& table);
void AddVoltageCommands(CLI::App& app, CommandTable& table);
void AddControlCommands(CLI::App& app, CommandTable& table);
void AddQuitCommands(CLI::App& app, CommandTable& table);
// One verification at the present clock (the recovery a crashed run left pending first), its
// result, and the exit code to end with.
int VerifyCommand(Context& ctx, Session& s);

}  // namespace cli
