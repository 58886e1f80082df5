// fsb get / fsb set / default: the front-side-bus clock, applied as the main window applies it
// (stepped, each step guarded by the clock watchdog), then the clocks read back.
#include <cstdio>
#include <ostream>

#include "cli/app.h"
#include "cli/command.h"
#include "machine/settings.h"

namespace cli {
namespace {

// The CPU-clock slider's top: 999 MHz on boards with the wide range, else 200 MHz above the
// default clock.
constexpr double kWideRangeTopMHz = 999.0;
constexpr double kNarrowRangeSpanMHz = 200.0;

std::string MHz(double v, int decimals = 1) {
  char s[32];
  std::snprintf(s, sizeof s, "%.*f MHz", decimals, v);
  return s;
}

void PrintClocks(std::ostream& out, const platform::MSupport& m) {
  out << "FSB " << MHz(m.FsbMHz) << ", memory " << MHz(m.MemClockMHz) << ", PCI-E "
      << MHz(m.PcieMHz) << ", PCI " << MHz(m.PciMHz) << "  (default FSB " << MHz(m.DefFsbMHz, 2)
      << ")\n";
}

// The machine with a clock generator, or the exit code to end with.
int OpenWithClock(Context& ctx, Session& s) {
  if (const int rc = ctx.Open(s); rc != kExitOk) return rc;
  if (!s.machine->ClockGen()) {
    ctx.err << "velotune-cli: no clock generator was detected on this board; its clock cannot "
               "be read or changed\n";
    return kExitRefused;
  }
  return kExitOk;
}

int Apply(Context& ctx, Session& s, double target) {
  platform::MSupport& m = *s.machine;
  const bool reached = m.SetCpuClock(target, [&](double requested, double now) {
    ctx.out << "step " << MHz(requested, 2) << " -> " << MHz(now) << "\n";
  });
  m.RefreshClocks();
  PrintClocks(ctx.out, m);
  if (!reached) {
    ctx.err << "velotune-cli: the clock generator did not reach " << MHz(target, 2)
            << "; the clock stays at " << MHz(m.FsbMHz) << "\n";
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace

void AddClockCommands(CLI::App& app, CommandTable& table) {
  CLI::App* fsb = app.add_subcommand("fsb", "Read or set the front-side-bus clock");
  fsb->require_subcommand(1);

  CLI::App* get = fsb->add_subcommand("get", "Show the FSB, memory, PCI-E and PCI clocks");
  table.Add(get, [](Context& ctx) {
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    PrintClocks(ctx.out, *s.machine);
    return kExitOk;
  });

  auto target = std::make_shared<std::string>();
  CLI::App* set = fsb->add_subcommand(
      "set", "Move the FSB to MHZ in the board's steps, each guarded by the clock watchdog");
  set->add_option("MHZ", *target, "The new FSB clock in MHz")->required();
  table.Add(set, [target](Context& ctx) {
    const auto mhz = machine::ParseNumber(*target);
    if (!mhz) throw UsageError("fsb set: '" + *target + "' is not a number of MHz");
    if (*mhz <= 0) throw UsageError("fsb set: the clock must be above 0 MHz");
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    const platform::MSupport& m = *s.machine;
    const double top = m.WideClockRange ? kWideRangeTopMHz : m.DefFsbMHz + kNarrowRangeSpanMHz;
    if (*mhz > top)
      throw UsageError("fsb set: " + MHz(*mhz, 2) + " is above this board's range (up to " +
                       MHz(top, 2) + ")");
    if (!ctx.ConfirmHardwareWrite(s, "This changes the board's FSB clock to " + MHz(*mhz, 2) + "."))
      return kExitRefused;
    return Apply(ctx, s, *mhz);
  });

  CLI::App* def = app.add_subcommand(
      "default", "Return the FSB to the board's default clock and record it as the safe one");
  table.Add(def, [](Context& ctx) {
    Session s;
    if (const int rc = OpenWithClock(ctx, s); rc != kExitOk) return rc;
    if (!ctx.ConfirmHardwareWrite(s, "This returns the board's FSB to its default clock."))
      return kExitRefused;
    const int rc = Apply(ctx, s, s.machine->DefFsbMHz);
    s.machine->SaveSafeFreq();
    return rc;
  });
}

}  // namespace cli
