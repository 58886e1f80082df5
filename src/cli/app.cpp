#include "cli/app.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/text.h"
#include "driver/linux_driver.h"
#include "hw/smbus.h"
#include "os/clock.h"
#include "sim/catalog.h"
#include "sim/sim_driver.h"

namespace cli {
namespace {

constexpr const char* kSimPrefix = "sim:";
// Where the Linux back end finds the kernel's /dev and /sys trees, for tests and chroots.
constexpr const char* kHardwareRootVariable = "VELOTUNE_HARDWARE_ROOT";

const sim::BoardDef& ResolveBoard(const std::string& option) {
  if (option.empty()) return sim::ReferenceBoard();
  if (option.rfind(kSimPrefix, 0) != 0)
    throw UsageError("--board: '" + Printable(option) +
                     "' is not a simulated board; write sim:NAME (see --list-boards)");
  const std::string name = option.substr(std::char_traits<char>::length(kSimPrefix));
  const sim::BoardDef* def = sim::FindBoard(name);
  if (!def)
    throw UsageError("--board: no simulated board named '" + Printable(name) +
                     "' (see --list-boards)");
  return *def;
}

void ListBoards(std::ostream& out) {
  for (const sim::BoardDef& b : sim::Catalog()) {
    out << b.name;
    for (size_t pad = b.name.size(); pad < 14; ++pad)
      out << ' ';
    out << "  " << b.description;
    if (&b == &sim::ReferenceBoard()) out << " (default)";
    out << "\n";
  }
}

}  // namespace

const CommandRun* CommandTable::Parsed() const {
  for (const Entry& e : entries_)
    if (e.command->parsed()) return &e.run;
  return nullptr;
}

int Context::Open(Session& s) {
  s.prompts = std::make_unique<os::CliPrompts>(in, err, global.yes);
  platform::MSupportOptions options;
  options.settingsPath = global.settings;
  options.prompts = s.prompts.get();
  options.ui = &s.ui;
  if (global.trace) options.trace = &err;
  hw::SetSmbusForceWrites(global.force);
  if (global.hardware) {
    const hw::LinuxPaths paths{hardwareRoot};
    options.openDriver = [paths](std::string& error) -> std::unique_ptr<hw::PortIoDriver> {
      return hw::LinuxDriver::Open(paths, error);
    };
  } else {
    const std::string statePath = sim::StateFileFor(global.settings);
    const sim::BoardDef* def = board;
    options.openDriver = [def, statePath](std::string&) {
      return std::make_unique<sim::SimDriver>(*def, statePath);
    };
  }
  s.machine = std::make_unique<platform::MSupport>(std::move(options));
  if (s.machine->GuardTripped()) return kExitRefused;
  if (s.machine->State() == platform::MSupport::StartState::kDriverMissing) {
    err << "velotune-cli: " << Printable(s.machine->DriverError()) << "\n";
    return kExitNoDriver;
  }
  return kExitOk;
}

bool Context::ConfirmHardwareWrite(Session& s, const std::string& what) {
  if (board != nullptr) return true;
  return s.prompts->Confirm("Warning", what + " Continue?");
}

int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "velotune-cli: identify a legacy PC motherboard's chips, read and set its clocks.\n"
      "Runs on a simulated board unless told otherwise.",
      "velotune-cli"};
  app.fallthrough();
  app.set_help_flag("-h,--help", "Show this help and exit");
  Context ctx{GlobalOptions{}, in, out, err};
  GlobalOptions& g = ctx.global;
  CLI::Option* hardware =
      app.add_flag("--hardware", g.hardware,
                   "Use this machine's real hardware (Linux: /dev/port, /dev/mem, sysfs; root)");
  app.add_option("--board", g.board,
                 "The board: sim:NAME, a simulated board (default: the reference board, "
                 "see --list-boards)")
      ->option_text("sim:NAME")
      ->excludes(hardware);
  app.add_option("--settings", g.settings, "The settings file (default ./QXPanel.ini)")
      ->option_text("PATH");
  app.add_option("--time-scale", g.timeScale,
                 "Run the simulated board's clock X times faster than real time")
      ->option_text("X")
      ->check(CLI::PositiveNumber)
      ->excludes(hardware);
  app.add_flag("-y,--yes", g.yes, "Answer yes to confirmations before writes to real hardware");
  app.add_flag("--force", g.force,
               "Write to the SMBus even while the kernel's own driver is bound to its "
               "controller");
  app.add_flag("--list-boards", g.listBoards, "List the simulated boards and exit");
  app.add_flag("--trace", g.trace,
               "Write a line 'SetFsb <mhz>' to the error stream for every clock-generator write");

  CommandTable commands;
  AddStatusCommands(app, commands);
  AddClockCommands(app, commands);
  AddSimCommands(app, commands);
  AddSmbusCommands(app, commands);
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << "velotune-cli: error: " << e.what() << "\n";
    return kExitUsage;
  }

  try {
    if (g.listBoards) {
      ListBoards(out);
      return kExitOk;
    }
    if (g.hardware) {
      if (const char* root = std::getenv(kHardwareRootVariable); root && *root)
        ctx.hardwareRoot = root;
    } else {
      ctx.board = &ResolveBoard(g.board);
    }
    const CommandRun* run = commands.Parsed();
    if (!run) throw UsageError("a command is required; see --help");
    if (g.timeScale) os::Clock::SetTimeScale(*g.timeScale);
    return (*run)(ctx);
  } catch (const UsageError& e) {
    err << "velotune-cli: error: " << e.what() << "\n";
    return kExitUsage;
  }
}

}  // namespace cli
