#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/status.h"
#include "cli/text.h"
#include "os/clock.h"
#include "os/named_lock.h"
#include "os/ui.h"
#include "platform/msupport.h"
#include "sim/catalog.h"
#include "sim/sim_driver.h"

namespace cli {
namespace {

constexpr const char* kSimPrefix = "sim:";

struct GlobalOptions {
  std::string board;
  std::string settings = "./QXPanel.ini";
  std::optional<double> timeScale;
  bool yes = false;
  bool listBoards = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const sim::BoardDef& ResolveBoard(const std::string& option) {
  if (option.empty()) return sim::ReferenceBoard();
  if (option.rfind(kSimPrefix, 0) != 0)
    throw UsageError("--board: '" + Printable(option) +
                     "' is not a simulated board; write sim:NAME (see --list-boards)");
  const sim::BoardDef* def = sim::FindBoard(option.substr(4));
  if (!def)
    throw UsageError("--board: no simulated board named '" + Printable(option.substr(4)) +
                     "' (see --list-boards)");
  return *def;
}

// One run of the machine-support object on the chosen back end.
struct Session {
  os::CliDispatcher ui;
  std::unique_ptr<os::CliPrompts> prompts;
  std::unique_ptr<platform::MSupport> machine;
};

int Open(const GlobalOptions& g, const sim::BoardDef& board, std::istream& in, std::ostream& err,
         Session& s) {
  s.prompts = std::make_unique<os::CliPrompts>(in, err, g.yes);
  platform::MSupportOptions options;
  options.settingsPath = g.settings;
  options.prompts = s.prompts.get();
  options.ui = &s.ui;
  const std::string statePath = sim::StateFileFor(g.settings);
  options.openDriver = [&board, statePath](std::string&) {
    return std::make_unique<sim::SimDriver>(board, statePath);
  };
  s.machine = std::make_unique<platform::MSupport>(std::move(options));
  if (s.machine->GuardTripped()) return kExitRefused;
  if (s.machine->State() == platform::MSupport::StartState::kDriverMissing) {
    err << "velotune-cli: " << s.machine->DriverError() << "\n";
    return kExitNoDriver;
  }
  return kExitOk;
}

int Status(const GlobalOptions& g, const sim::BoardDef& board, bool json, std::istream& in,
           std::ostream& out, std::ostream& err) {
  Session s;
  if (const int rc = Open(g, board, in, err, s); rc != kExitOk) return rc;
  if (json)
    out << StatusJson(*s.machine)
               .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
        << "\n";
  else
    out << StatusText(*s.machine);
  return kExitOk;
}

int SimReset(const GlobalOptions& g, const sim::BoardDef& board, std::ostream& out,
             std::ostream& err) {
  // The board must not be running under another copy while its state is reset.
  const auto lock = os::NamedLock::TryAcquire(platform::kInstanceLockName);
  if (!lock) return kExitRefused;
  if (!sim::ResetBoardState(sim::StateFileFor(g.settings), board.name)) {
    err << "velotune-cli: cannot write " << sim::StateFileFor(g.settings) << "\n";
    return kExitRefused;
  }
  out << "Board " << board.name << " is at its power-on state.\n";
  return kExitOk;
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

int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "velotune-cli: identify a legacy PC motherboard's chips, read and set its clocks.\n"
      "Runs on a simulated board unless told otherwise.",
      "velotune-cli"};
  app.fallthrough();
  app.set_help_flag("-h,--help", "Show this help and exit");
  GlobalOptions g;
  app.add_option("--board", g.board,
                 "The board: sim:NAME, a simulated board (default: the reference board, "
                 "see --list-boards)")
      ->option_text("sim:NAME");
  app.add_option("--settings", g.settings, "The settings file (default ./QXPanel.ini)")
      ->option_text("PATH");
  app.add_option("--time-scale", g.timeScale,
                 "Run the simulated board's clock X times faster than real time")
      ->option_text("X")
      ->check(CLI::PositiveNumber);
  app.add_flag("-y,--yes", g.yes, "Answer yes to confirmations before writes to real hardware");
  app.add_flag("--list-boards", g.listBoards, "List the simulated boards and exit");

  bool statusJson = false;
  CLI::App* status = app.add_subcommand("status", "Show the detected chips, clocks and settings");
  status->add_flag("--json", statusJson, "As JSON");
  CLI::App* simCmd = app.add_subcommand("sim", "Simulated-board maintenance");
  CLI::App* simReset =
      simCmd->add_subcommand("reset", "Put the simulated board back to its power-on state");
  simCmd->require_subcommand(1);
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
    const sim::BoardDef& board = ResolveBoard(g.board);
    if (app.get_subcommands().empty())
      throw UsageError("a command is required (status, sim reset); see --help");
    if (g.timeScale) os::Clock::SetTimeScale(*g.timeScale);

    if (status->parsed()) return Status(g, board, statusJson, in, out, err);
    if (simReset->parsed()) return SimReset(g, board, out, err);
  } catch (const UsageError& e) {
    err << "velotune-cli: error: " << e.what() << "\n";
    return kExitUsage;
  }
  return kExitUsage;
}

}  // namespace cli
