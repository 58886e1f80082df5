// What the commands of velotune-cli share: the global options, the streams, opening the
// machine on the chosen back end, and the table commands register themselves in.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/ui.h"
#include "platform/msupport.h"
#include "sim/board.h"

namespace cli {

struct GlobalOptions {
  bool hardware = false;  // the real machine through the Linux back end
  bool force = false;     // SMBus writes even where the kernel's own driver owns the controller
  std::string board;
  std::string settings = "./QXPanel.ini";
  std::optional<double> timeScale;
  bool yes = false;
  bool listBoards = false;
  bool trace = false;
};

// Bad input on the command line: one line to the error stream, exit code 2, nothing written.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One run of the machine-support object on the chosen back end.
struct Session {
  os::CliDispatcher ui;
  std::unique_ptr<os::CliPrompts> prompts;
  std::unique_ptr<platform::MSupport> machine;
};

struct Context {
  GlobalOptions global;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  const sim::BoardDef* board = nullptr;  // the simulated board, when the back end is one
  std::string hardwareRoot = "/";        // where the Linux back end finds /dev and /sys

  // Starts the machine-support object: 0 when it runs, else the exit code to end with (the
  // reason already shown).
  int Open(Session& s);
  // Asks before a write to real hardware (never on the simulated board).
  bool ConfirmHardwareWrite(Session& s, const std::string& what);
};

using CommandRun = std::function<int(Context&)>;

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

}  // namespace cli
