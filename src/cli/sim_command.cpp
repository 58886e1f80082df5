// sim: maintenance of the simulated board.
#include <ostream>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/text.h"

namespace cli {

void AddSimCommands(CLI::App& app, CommandTable& table) {
  CLI::App* simCmd = app.add_subcommand("sim", "Simulated-board maintenance");
  simCmd->require_subcommand(1);
  CLI::App* reset =
      simCmd->add_subcommand("reset", "Put the simulated board back to its power-on state");
  table.Add(reset, [](Context& ctx) {
    if (ctx.backend.kind != app::Backend::Kind::kSimulated)
      throw UsageError("sim reset: the board is not a simulated one");
    const app::SessionOptions options = ctx.Options(nullptr, nullptr);
    if (const auto why = app::ResetSimulatedBoard(options)) {
      ctx.Fail(Printable(*why));
      return kExitRefused;
    }
    ctx.out << "Board " << app::SimulatedBoard(options).name << " is at its power-on state.\n";
    return kExitOk;
  });
}

}  // namespace cli
