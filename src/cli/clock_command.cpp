// fsb get / fsb set / default: the front-side-bus clock, applied as the main window applies it
// (stepped), then the clocks read back.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/text.h"
#include "machine/settings.h"
#include "os/close_request.h"

namespace cli {
// The default FSB is printed with two decimals, the clocks as read with MHz's own default.
void PrintClocks(std::ostream& out, const app::Snapshot& s) {
  out << "FSB " << MHz(s.clocks.FsbMHz) << ", memory " << MHz(s.clocks.MemClockMHz) << ", PCI-E "
      << MHz(s.clocks.PcieMHz) << ", PCI " << MHz(s.clocks.PciMHz) << "  (default FSB "
      << MHz(s.defaultFsb, 2) << ")\n";
}

// Any refusal from Open passes through unchanged; a board without a clock generator is refused
// before any write.
int OpenWithClock(Context& ctx, Session& s) {
  if (const int rc = ctx.Open(s); rc != kExitOk) return rc;
  if (!s.app->HasClockGenerator()) {
    ctx.Fail(
        "no clock generator was detected on this board; its clock cannot be read or "
        "changed");
    return kExitRefused;
  }
  return kExitOk;
}

namespace {

// The callback keeps a reference to ctx, so it may run only while the Context lives.
app::Progress PrintSteps(Context& ctx) {
  app::Progress p;
  p.onStep = [&ctx](double requested, double reached) {
    ctx.out << "step " << MHz(requested, 2) << " -> " << MHz(reached) << "\n";
  };
  return p;
}

}  // namespace

// The CloseGuard spans the optional recovery, the change and the quiet-period wait. The wait and
// the clock printout happen even after a failed change, since the watchdog may be armed either
// way; a failed change returns kExitRefused whatever the wait gave, a successful one returns the
// wait's code, and Finish then folds in any persistence failure.
int WatchedChange(Context& ctx, Session& s,
                  const std::function<app::OperationResult(const app::Progress&)>& change,
                  bool recoverFirst) {
  const os::CloseGuard guard;
  if (recoverFirst) {
    if (const int rc = ctx.RecoverFirst(s); rc != kExitOk) return rc;
  }
  app::Progress progress = PrintSteps(ctx);
  // Ctrl-C cancels the stepping between steps as well as ending the wait.
  progress.cancelled = [] { return os::CloseRequested(); };
  const app::OperationResult r = change(progress);
  const int waited = ctx.AwaitQuietPeriods(s);
  PrintClocks(ctx.out, *s.app->Current());
  if (!r.ok) {
    ctx.Fail(Printable(r.message));
    return ctx.Finish(s, kExitRefused);
  }
  if (!r.message.empty()) ctx.out << "Done: " << Printable(r.message) << ".\n";
  return ctx.Finish(s, waited);
}

void AddClockCommands(CLI::App& app, CommandTable& table) {
  CLI::App* fsb = app.add_subcommand("fsb", "Read or set the front-side-bus clock");
  fsb->require_subcommand(1);

  CLI::App* get = fsb->add_subcommand("get", "Show the FSB, memory, PCI-E and PCI clocks");
  table.Add(get, [](Context& ctx) {
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    ctx.BeginReading(s);
    PrintClocks(ctx.out, *s.app->Current());
    return ctx.Finish(s, kExitOk);
  });

  // The option writes into this string after AddClockCommands has returned, so the lambda shares
  // ownership of it rather than pointing at a local.
  auto target = std::make_shared<std::string>();
  CLI::App* set = fsb->add_subcommand(
      "set",
      "Move the FSB to MHZ in the board's steps, from its default clock to its top, with the "
      "clock watchdog armed until the change has run quietly");
  set->add_option("MHZ", *target, "The new FSB clock in MHz")->required();
  table.Add(set, [target](Context& ctx) {
    // Checked before anything is opened or written.
    const auto mhz = machine::ParseNumber(*target);
    if (!mhz) throw UsageError("fsb set: '" + Shown(*target) + "' is not a number of MHz");
    if (*mhz <= 0) throw UsageError("fsb set: the clock must be above 0 MHz");
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    // The board's range is known once it is detected; nothing has been written yet.
    if (const auto why = s.app->CheckFsbTarget(*mhz)) throw UsageError("fsb set: " + *why);
    if (!ctx.Confirm(s, "This changes the board's FSB clock to " + Number(*mhz) + " MHz."))
      return kExitRefused;
    return WatchedChange(ctx, s, [&](const app::Progress& p) { return s.app->ApplyFsb(*mhz, p); });
  });

  CLI::App* def = app.add_subcommand(
      "default",
      "Return the FSB to the board's default clock (watched as fsb set) and record it as the "
      "safe one");
  table.Add(def, [](Context& ctx) {
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    if (!ctx.Confirm(s, "This returns the board's FSB to its default clock.")) return kExitRefused;
    return WatchedChange(ctx, s, [&](const app::Progress& p) { return s.app->ReturnToDefault(p); });
  });

  auto which = std::make_shared<std::string>();
  CLI::App* preset = app.add_subcommand(
      "preset",
      "V3, V6 or V9: the default clock and voltages (the default recorded as safe), then the "
      "default plus the board's preset step (5, 8 or 10 MHz on most boards), watched as fsb set");
  preset->add_option("PRESET", *which, "v3, v6 or v9")->required();
  auto thenVerify = std::make_shared<bool>(false);
  preset->add_flag("--verify", *thenVerify,
                   "Then test the new clock as verify does (recorded as safe when it passes)");
  table.Add(preset, [which, thenVerify](Context& ctx) {
    const std::pair<const char*, app::Session::Preset> names[] = {
        {"v3", app::Session::Preset::kV3},
        {"v6", app::Session::Preset::kV6},
        {"v9", app::Session::Preset::kV9}};
    const auto* found = std::find_if(std::begin(names), std::end(names),
                                     [&](const auto& n) { return *which == n.first; });
    if (found == std::end(names))
      throw UsageError("preset: '" + Shown(*which) + "' is not v3, v6 or v9");
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    // The clock named in the question is the default FSB plus the preset's step, for example 200 +
    // 5 = 205 MHz.
    const double to = s.app->Current()->defaultFsb + s.app->PresetStepMHz(found->second);
    if (!ctx.Confirm(s,
                     "This returns the clock and voltages to their defaults, then sets the "
                     "FSB to " +
                         Number(to) + " MHz."))
      return kExitRefused;
    const int rc = WatchedChange(
        ctx, s, [&](const app::Progress& p) { return s.app->ApplyPreset(found->second, p); });
    // The verification runs only after the preset succeeded and only when --verify was given,
    // reusing the same open session.
    if (rc != kExitOk || !*thenVerify) return rc;
    return VerifyCommand(ctx, s);
  });

  CLI::App* restore = app.add_subcommand(
      "restore",
      "Restore a safe clock as a start does: after a run that ended during a clock change, "
      "3 MHz below the last safe clock; otherwise the last safe clock again (for a boot-time "
      "service or a login autostart)");
  table.Add(restore, [](Context& ctx) {
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    if (!ctx.Confirm(s, "This may change the board's FSB clock.")) return kExitRefused;
    return WatchedChange(
        ctx, s,
        [&](const app::Progress& p) {
          const app::RestoreReport r = s.app->RestoreClock(p);
          // The restoration's clock change is copied into an OperationResult so that WatchedChange
          // reports it like any other change; recoverFirst is false because RestoreClock already
          // covers recovery.
          return app::OperationResult{r.ok, r.message, r.restoration.change};
        },
        /*recoverFirst=*/false);
  });
}

}  // namespace cli
