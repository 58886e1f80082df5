/*
 * Builds velotune-cli: CLI11 parses the global and back-end options and at most one subcommand,
 * and the chosen command runs against a Context that holds the streams and parsed options. A
 * command opens an app::Session through Context::Open, may run RecoverFirst and AwaitQuietPeriods
 * around a clock change, and passes its exit code through Finish, which folds in a failure to keep
 * the settings or board state on disk. A simulated hang is reported once by HangEnded, which
 * either ends the process or mutes both streams so that Run can return the hang code. CheckOutput
 * turns a success whose output could not be written into a refusal.
 */
#include "cli/app.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/options.h"
#include "cli/text.h"
#include "machine/settings.h"
#include "os/clock.h"
#include "os/close_request.h"
#include "os/system.h"
#include "sim/catalog.h"

namespace cli {
namespace {

constexpr const char* kProgram = "velotune-cli: ";
// Longest message of the argument parser shown whole.
constexpr size_t kParserMessageLength = 200;

// The output could not be written (a full disk, a closed pipe): as coreutils do, say so and
// fail rather than report success.
int CheckOutput(std::ostream& out, std::ostream& err, int code) {
  // errno is cleared so that a value left by an earlier call is not reported as the cause of this
  // flush's failure.
  errno = 0;
  out.flush();
  if (out) return code;
  const int e = errno;
  err << kProgram << "write error" << (e != 0 ? std::string(": ") + std::strerror(e) : "") << "\n";
  // Only a success is changed: kExitOk becomes kExitRefused, while any other code already says the
  // run failed and is kept.
  return code == kExitOk ? kExitRefused : code;
}

}  // namespace

// An option given with nothing in it ("--board ''") is a mistake, never the default.
const CLI::Validator& NotEmpty() {
  // Built once and returned by reference, so every option that checks with it shares the same
  // validator; CLI11 takes an empty string as acceptance and any other string as the rejection
  // message.
  static const CLI::Validator check(
      [](const std::string& value) {
        return value.empty() ? std::string("must not be empty") : std::string();
      },
      "NOT EMPTY");
  return check;
}

// --board and --time-scale exclude --hardware, so giving both is a parse error (exit 2) before
// anything is opened.
void AddBackendOptions(CLI::App& app, BackendOptions& options) {
  CLI::Option* hardware =
      app.add_flag("--hardware", options.hardware,
                   "Use this machine's real hardware (Linux: /dev/port, /dev/mem, sysfs; root)");
  app.add_option("--board", options.board,
                 "The board: sim:NAME, a simulated board (default: the reference board, "
                 "see --list-boards)")
      ->option_text("sim:NAME")
      ->check(NotEmpty())
      ->excludes(hardware);
  app.add_option("--settings", options.settings, "The settings file (default ./QXPanel.ini)")
      ->option_text("PATH")
      ->check(NotEmpty());
  app.add_option("--time-scale", options.timeScale,
                 "Run the simulated board's clock X times faster than real time (0.1 to 10000)")
      ->option_text("X")
      ->excludes(hardware);
  app.add_flag("--list-boards", options.listBoards, "List the simulated boards and exit");
}

// Returns the run of the first entry, in the order the commands were added, whose subcommand CLI11
// marked as parsed; null when none was given, which Run turns into a usage error.
const CommandRun* CommandTable::Parsed() const {
  for (const Entry& e : entries_)
    if (e.command->parsed()) return &e.run;
  return nullptr;
}

void Context::Fail(const std::string& message) {
  err << kProgram << app::Bounded(message) << "\n";
}

// The trace and hang callbacks capture this Context, so the Context must outlive the session built
// from these options.
app::SessionOptions Context::Options(os::UserPrompts* prompts, os::UiDispatcher* ui) {
  app::SessionOptions options;
  options.backend = backend;
  options.settingsPath = global.settings;
  options.forceSmbusWrites = global.force;
  options.prompts = prompts;
  options.ui = ui;
  if (global.trace)
    options.onSetFsb = [this](double mhz) { err << "SetFsb " << Number(mhz) << std::endl; };
  options.onSimulatedHangEnd = [this](const sim::HangEnd& end) { HangEnded(end); };
  return options;
}

void Context::HangEnded(const sim::HangEnd& end) {
  const int code = end.reset ? kExitHungReset : kExitHung;
  int none = 0;
  // Only the first report, the one that moves hangCode from 0, prints and sets the code; a later
  // report from any thread returns here.
  if (!hangCode.compare_exchange_strong(none, code)) return;  // told once
  char at[32];
  std::snprintf(at, sizeof at, "%.1f MHz", end.hungAtMHz);
  // With a reset and no positive hang clock, the message names no clock; a reset after a hang at
  // 412.5 reads "the board hung at 412.5 MHz and was reset by its watchdog".
  Fail(end.reset && end.hungAtMHz <= 0.0
           ? std::string("the board was reset by its watchdog, which nothing restarted in time")
       : end.reset ? std::string("the board hung at ") + at + " and was reset by its watchdog"
                   : std::string("the board hung at ") + at +
                         " with no watchdog armed; it stays hung until 'velotune-cli sim reset' "
                         "(its power switch)");
  // As if the power had gone: nothing more of this run happens, not even its clean-up.
  out.flush();
  err.flush();
  // std::_Exit runs no destructors or atexit handlers, which is why both streams are flushed by
  // hand just before it.
  if (standalone) std::_Exit(code);
  // In a caller's process (a test), the command goes on to its end: the board answers none of
  // its requests any more, and nothing more of it is shown.
  out.setstate(std::ios::badbit);
  err.setstate(std::ios::badbit);
}

int Context::Open(Session& s) {
  // The prompts are made before the session, since Options hands the session their raw pointer
  // together with the address of s.ui; --yes reaches them here.
  s.prompts = std::make_unique<os::CliPrompts>(in, err, global.yes, kProgram);
  app::OpenOutcome outcome = app::OpenOutcome::kRunning;
  std::string message;
  s.app = app::Session::Open(Options(s.prompts.get(), &s.ui), outcome, message);
  switch (outcome) {
    case app::OpenOutcome::kRunning:
      break;
    case app::OpenOutcome::kSiblingRunning:
      return kExitRefused;  // the prompts showed the message
    case app::OpenOutcome::kSecondCopy:
      Fail(message);
      return kExitRefused;
    case app::OpenOutcome::kGuardFailed:
      Fail(Printable(message));
      return kExitNoDriver;
    case app::OpenOutcome::kNoHardware:
      Fail(Printable(message));
      return kExitNoDriver;
    case app::OpenOutcome::kMachineHung:
      Fail(Printable(message));
      return kExitHung;
  }
  // Warnings are shown only once the session is running, after every refusal above has returned.
  for (const std::string& w : s.app->Warnings())
    Fail("warning: " + Printable(w));
  return kExitOk;
}

bool Context::Confirm(Session& s, const std::string& what) {
  // A simulated board never asks; on real hardware the question goes through the prompts made in
  // Open.
  if (s.app->Simulated()) return true;
  return s.prompts->Confirm("Warning", what + " Continue?");
}

bool Context::Ask(Session& s, const std::string& title, const std::string& question) {
  return s.prompts->Confirm(title, question);
}

void Context::BeginReading(Session& s) {
  // readsOnly tells Finish that the command only reads, so a failed start-up write becomes a
  // warning; Begin's own false result is dropped because PersistenceError reports the same
  // failure.
  s.readsOnly = true;
  (void)s.app->Begin();
}

int Context::Finish(Session& s, int code) {
  if (const auto error = s.app->PersistenceError()) {
    if (s.readsOnly) {
      Fail("warning: " + Printable(*error) + "; nothing shown here depends on it");
      return code;
    }
    Fail(Printable(*error));
    // As in CheckOutput, only a success becomes kExitRefused; a code that already reports a
    // failure is kept.
    return code == kExitOk ? kExitRefused : code;
  }
  return code;
}

int Context::RecoverFirst(Session& s) {
  const os::CloseGuard guard;
  const std::optional<app::RestoreReport> r = s.app->RecoverIfPending();
  // No recovery was pending: the command goes on with nothing printed.
  if (!r) return kExitOk;
  if (!r->ok) {
    Fail(Printable(r->message));
    return Finish(s, kExitRefused);
  }
  out << "Recovery: " << Printable(r->message) << ".\n";
  // The recovery's own guard ends before the command goes on.
  if (const int rc = AwaitQuietPeriods(s); rc != kExitOk) return Finish(s, rc);
  return kExitOk;
}

int Context::AwaitQuietPeriods(Session& s) {
  const os::CloseGuard guard;
  bool shown = false;
  int lastShown = -1;
  const bool ended = s.app->WaitForQuietPeriods(
      [&](double leftMs) {
        // Rounded up, so 1500 ms left shows 2 s and 200 ms shows 1 s; the line is redrawn only
        // when the whole second changes, and only on a terminal.
        const int seconds = static_cast<int>(std::ceil(leftMs / 1000.0));
        if (!shown) {
          out << "The clock watchdog stays armed until the change has run quietly; Ctrl-C "
                 "disarms it now.\n";
          shown = true;
        }
        if (interactive && seconds != lastShown) {
          out << "\r  " << seconds << " s " << std::flush;
          lastShown = seconds;
        }
      },
      [] { return os::CloseRequested(); });
  // Spaces overwrite the countdown line so the next output starts on a clean line.
  if (interactive && shown) out << "\r       \r";
  if (!ended) {
    Fail("interrupted: the clock watchdog was disarmed before the quiet periods had passed");
    return kExitRefused;
  }
  if (shown) out << "The watchdog is disarmed; the change is over.\n";
  return kExitOk;
}

int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
        bool standalone) {
  CLI::App app{
      "velotune-cli: identify a legacy PC motherboard's chips, read and set its clocks and "
      "voltages,\n"
      "and read its temperatures, fans and voltages.\n"
      "Runs on a simulated board unless told otherwise.",
      "velotune-cli"};
  // Lets options a subcommand does not know fall through to the main program, so global options
  // may follow the command name.
  app.fallthrough();
  app.set_help_flag("-h,--help", "Show this help and exit");
  Context ctx{GlobalOptions{}, in, out, err, {}};
  // Only the process's own stdout on a terminal gets the carriage-return countdown; string streams
  // in tests never get it.
  ctx.interactive = &out == &std::cout && os::StdoutIsTerminal();
  ctx.standalone = standalone;
  GlobalOptions& g = ctx.global;
  AddBackendOptions(app, g);
  app.add_flag("-y,--yes", g.yes, "Answer yes to confirmations before writes to real hardware");
  app.add_flag("--force", g.force,
               "Write to the SMBus even while the kernel's own driver is bound to its "
               "controller");
  app.add_flag("--trace", g.trace,
               "Write a line 'SetFsb <mhz>' to the error stream for every clock-generator write");

  CommandTable commands;
  AddStatusCommands(app, commands);
  AddClockCommands(app, commands);
  AddVoltageCommands(app, commands);
  AddControlCommands(app, commands);
  AddSimCommands(app, commands);
  AddSmbusCommands(app, commands);
  AddQuitCommands(app, commands);
  // Zero subcommands are allowed so that --help and --list-boards work alone; a missing command is
  // caught after parsing.
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return CheckOutput(out, err, kExitOk);
  } catch (const CLI::ParseError& e) {
    const std::string what = e.what();
    // A parser message over 200 characters is cut to its first 200 and marked with "...".
    err << kProgram << "error: "
        << (what.size() > kParserMessageLength
                ? Printable(what.substr(0, kParserMessageLength)) + "..."
                : Printable(what))
        << "\n";
    return kExitUsage;
  }

  int code = kExitOk;
  try {
    // --list-boards is handled before the back end is resolved, so no board name or hardware is
    // checked for it.
    if (g.listBoards) {
      ListBoards(out);
      return CheckOutput(out, err, kExitOk);
    }
    ctx.backend = ResolveBackend(g.hardware, g.board);
    const CommandRun* run = commands.Parsed();
    if (!run) throw UsageError("a command is required; see --help");
    if (g.timeScale) os::Clock::SetTimeScale(ResolveTimeScale(*g.timeScale));
    code = (*run)(ctx);
    // A hang overrides the command's own code; the badbits HangEnded set are cleared, and
    // CheckOutput is skipped so the muted streams are not taken for a write error.
    if (const int hang = ctx.hangCode.load(); hang != 0) {
      out.clear();
      err.clear();
      return hang;
    }
  } catch (const UsageError& e) {
    err << kProgram << "error: " << e.what() << "\n";
    return kExitUsage;
  }
  return CheckOutput(out, err, code);
}

}  // namespace cli
