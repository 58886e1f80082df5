// The options both front ends share: where the hardware comes from (--hardware, --board
// sim:NAME), the simulated clock's speed (--time-scale) and the list of simulated boards.
// Bad values throw UsageError with the message the user sees.
#pragma once

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/session.h"

namespace cli {

// What both front ends take from their command line about the hardware.
struct BackendOptions {
  bool hardware = false;  // the real machine through the Linux back end
  std::string board;      // sim:NAME; empty: the reference board
  std::string settings = "./QXPanel.ini";
  std::optional<std::string> timeScale;
  bool listBoards = false;
};
// --hardware, --board, --settings, --time-scale and --list-boards.
void AddBackendOptions(CLI::App& app, BackendOptions& options);

app::Backend ResolveBackend(bool hardware, const std::string& boardOption);
double ResolveTimeScale(const std::string& text);
void ListBoards(std::ostream& out);

}  // namespace cli
