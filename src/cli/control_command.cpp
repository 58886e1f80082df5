// verify / auto / profile save|load: a clock verified under the watchdog by the stress
// programs, the automatic overclock, and overclock profiles.
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/text.h"
#include "os/close_request.h"

namespace cli {
namespace {

// Printed after a verification that passed, just before the safe clock.
constexpr const char* kVerifiedMessage = "Current CPU clock has been verified successfully!";
// Asked under the title Notice before profile load moves the voltages and the clock; declining
// changes nothing.
constexpr const char* kLoadQuestion = "It will execute few minutes.\n\nDo you want to proceed?";
constexpr const char* kLoadFinished = "Load Finish!";
// The warning before the automatic overclock. The main window restores the clock when it
// starts; from the command line that is `restore` (a boot-time service or a login autostart) or
// the next command that writes to the hardware.
constexpr const char* kAutoWarning =
    "[WARNING]\n"
    "Please close any other running applications before you proceed. The utility will launch "
    "a series of test; please DO NOT make any operations to interfere the testing procedure.\n"
    "\n"
    "[NOTE]\n"
    "The utility will repeat the testing loop - Overclock, Test, and Verify - until the system "
    "hangs or a test fails. A hang is ended by the clock generator's watchdog, which resets the "
    "board; then 'velotune-cli restore' (or the next command that writes to the hardware) sets "
    "the clock 3 MHz below the last clock that passed.\n"
    "\n"
    "Do you want to proceed?";
// Printed before the stress programs start, by both verify and auto.
constexpr const char* kTestingNote =
    "Please do not do any action to interfere the testing procedure.\n"
    "[Note] If system fails when testing, utility will automatically reboot system. The reboot "
    "procedure may take several minutes.";

// Seconds one stress test takes: the fixed start of the programs plus the watchdog's ticks times
// their length, read from the current snapshot. For example, a 2000 ms start and 8 ticks of 500 ms
// give (2000 + 4000) / 1000 = 6 s.
double TestSeconds(app::Session& s) {
  const auto snap = s.Current();
  return (control::kProgramsStartMs + snap->watchdogTicks * snap->watchdogTickMs) / 1000.0;
}

// Callbacks that print each step of a verification or an automatic overclock. They hold ctx by
// reference, so the result may only be used while ctx lives. Cancellation is polled through the
// close request that main's handler sets on Ctrl-C or SIGTERM.
app::VerifyProgress PrintProgress(Context& ctx) {
  app::VerifyProgress p;
  p.onClockSet = [&ctx](double mhz) { ctx.out << "Clock set to " << MHz(mhz, 2) << "\n"; };
  p.onTesting = [&ctx](double mhz) {
    ctx.out << "Testing at " << MHz(mhz, 2) << " (Ctrl-C cancels)\n";
  };
  p.onTested = [&ctx](const control::VerifyReport& r) {
    switch (r.outcome) {
      case control::VerifyOutcome::kPassed:
        ctx.out << "  " << MHz(r.mhz, 2) << ": passed\n";
        break;
      case control::VerifyOutcome::kCancelled:
        ctx.out << "  " << MHz(r.mhz, 2) << ": cancelled\n";
        break;
      case control::VerifyOutcome::kFailed:
        ctx.out << "  " << MHz(r.mhz, 2) << ": failed: " << Printable(r.reason) << "\n";
        break;
    }
  };
  p.cancelled = [] { return os::CloseRequested(); };
  return p;
}

// When no clock has yet been recorded as safe, the board's default FSB is shown instead.
void PrintSafeClock(Context& ctx, Session& s) {
  const std::shared_ptr<const app::Snapshot> snap = s.app->Current();
  ctx.out << "Safe clock: " << MHz(snap->safeFreq.value_or(snap->defaultFsb), 2) << "\n";
}

// One verification at the present clock, as the main window's Verify runs it.
int RunVerify(Context& ctx, Session& s) {
  ctx.out << "The stress programs run for about " << Number(TestSeconds(*s.app))
          << " s with the clock watchdog armed.\n"
          << kTestingNote << "\n";
  const app::VerifyResult r = s.app->Verify(PrintProgress(ctx));
  // The quiet periods are awaited whether or not the test passed. A failure still ends with
  // kExitRefused; a pass ends with what the wait returned (0, or the interrupt's code).
  const int waited = ctx.AwaitQuietPeriods(s);
  if (!r.ok) {
    ctx.Fail(Printable(r.message));
    return ctx.Finish(s, kExitRefused);
  }
  ctx.out << kVerifiedMessage << "\n";
  PrintSafeClock(ctx, s);
  return ctx.Finish(s, waited);
}

}  // namespace

int VerifyCommand(Context& ctx, Session& s) {
  // The guard is held across both the recovery and the test.
  const os::CloseGuard guard;
  // A verification that cannot run is refused before any pending recovery touches the clock.
  if (const auto why = s.app->CheckVerifyPossible()) {
    ctx.Fail(*why);
    return kExitRefused;
  }
  // A clock a crashed run left pending is recovered first, so the test runs at a known clock.
  if (const int rc = ctx.RecoverFirst(s); rc != kExitOk) return rc;
  return RunVerify(ctx, s);
}

void AddControlCommands(CLI::App& app, CommandTable& table) {
  CLI::App* verify = app.add_subcommand(
      "verify",
      "Test the present clock: three stress programs run for a few seconds with the clock "
      "watchdog armed; a clock that passes is recorded as the safe one");
  // Confirm only asks on real hardware, so on the simulated board verify goes straight to the
  // test.
  table.Add(verify, [](Context& ctx) {
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    if (!ctx.Confirm(s, "This runs the stress test at the present clock.")) return kExitRefused;
    return VerifyCommand(ctx, s);
  });

  CLI::App* autoCmd = app.add_subcommand(
      "auto",
      "Automatic overclock: raise the FSB step by step and test each clock, recording each "
      "that passed as safe, until Ctrl-C, a failed test or the top of the board's range; then "
      "return to the last clock that passed");
  table.Add(autoCmd, [](Context& ctx) {
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    // Checked before the warning, so a board that cannot verify is refused without a question.
    if (const auto why = s.app->CheckVerifyPossible()) {
      ctx.Fail(*why);
      return kExitRefused;
    }
    if (!ctx.Ask(s, "Warning", kAutoWarning)) return kExitRefused;
    const os::CloseGuard guard;
    if (const int rc = ctx.RecoverFirst(s); rc != kExitOk) return rc;
    ctx.out << "Each clock is tested for about " << Number(TestSeconds(*s.app)) << " s.\n"
            << kTestingNote << "\n";
    // The progress callbacks print each step's clock, test and result while the loop runs.
    const app::AutoResult r = s.app->AutoOverclock(PrintProgress(ctx));
    const int waited = ctx.AwaitQuietPeriods(s);
    // The clocks and the safe clock are printed on success and failure alike, before the result
    // decides the exit code.
    PrintClocks(ctx.out, *s.app->Current());
    PrintSafeClock(ctx, s);
    if (!r.ok) {
      ctx.Fail(Printable(r.message));
      return ctx.Finish(s, kExitRefused);
    }
    ctx.out << "Done: " << Printable(r.message) << ".\n";
    return ctx.Finish(s, waited);
  });

  CLI::App* profile = app.add_subcommand("profile", "Save or load an overclock profile");
  // A bare profile is a usage error: exactly one of save or load must follow.
  profile->require_subcommand(1);
  // The name lives in a shared string. CLI11 writes into the bound string at parse time, after
  // this function has returned, and the run lambda holds a copy of the pointer to read it.
  auto saveName = std::make_shared<std::string>();
  CLI::App* save = profile->add_subcommand(
      "save",
      "Write the present clocks and voltages to FILE (a bare name is kept in the Profile "
      "folder beside the settings file, with .dat added)");
  save->add_option("FILE", *saveName, "The profile's name or path")->required();
  table.Add(save, [saveName](Context& ctx) {
    // CLI11 accepts an empty argument for a required option, so an empty name is turned into a
    // usage error here, before any session opens.
    if (saveName->empty()) throw UsageError("profile save: the file name is empty");
    Session s;
    if (const int rc = ctx.Open(s); rc != kExitOk) return rc;
    // ProfilePath turns the argument into the file path; that same path is what the success line
    // shows.
    const std::string path = s.app->ProfilePath(*saveName);
    const app::OperationResult r = s.app->SaveProfile(path);
    if (!r.ok) {
      ctx.Fail(Printable(r.message));
      return ctx.Finish(s, kExitRefused);
    }
    ctx.out << "Saved " << Printable(path) << "\n";
    return ctx.Finish(s, kExitOk);
  });

  auto loadName = std::make_shared<std::string>();
  CLI::App* load = profile->add_subcommand(
      "load",
      "Move the voltages and then the clock (watched as fsb set) to the values of FILE, one "
      "step at a time; the clock reached is recorded as the safe one");
  load->add_option("FILE", *loadName, "The profile's name or path")->required();
  table.Add(load, [loadName](Context& ctx) {
    if (loadName->empty()) throw UsageError("profile load: the file name is empty");
    Session s;
    if (const int rc = ctx.Open(s); rc != kExitOk) return rc;
    const std::string path = s.app->ProfilePath(*loadName);
    // The path is resolved before the question, and nothing on the board changes if the user
    // declines.
    if (!ctx.Ask(s, "Notice", kLoadQuestion)) return kExitRefused;
    // The change copies the progress that WatchedChange provides and adds one line per voltage
    // step. A voltage that could not be read shows as "unread".
    const int rc = WatchedChange(ctx, s, [&](const app::Progress& base) {
      app::Progress p = base;
      p.onVoltageStep = [&ctx](volt::Role role, std::optional<double> volts) {
        ctx.out << volt::RoleTitle(role) << " voltage "
                << (volts ? Number(*volts) + " V" : std::string("unread")) << "\n";
      };
      return s.app->LoadProfile(path, p);
    });
    // Only a successful load prints the safe clock and the finish line; on failure the code from
    // WatchedChange is returned as it is.
    if (rc == kExitOk) {
      PrintSafeClock(ctx, s);
      ctx.out << kLoadFinished << "\n";
    }
    return rc;
  });
}

}  // namespace cli
