// sim: maintenance of the simulated board.
#include <ostream>

#include "cli/app.h"
#include "cli/command.h"
#include "os/named_lock.h"
#include "sim/sim_driver.h"

namespace cli {

void AddSimCommands(CLI::App& app, CommandTable& table) {
  CLI::App* simCmd = app.add_subcommand("sim", "Simulated-board maintenance");
  simCmd->require_subcommand(1);
  CLI::App* reset =
      simCmd->add_subcommand("reset", "Put the simulated board back to its power-on state");
  table.Add(reset, [](Context& ctx) {
    if (!ctx.board) throw UsageError("sim reset: the board is not a simulated one");
    // The board must not be in use by another copy while its state is reset.
    const auto lock = os::NamedLock::TryAcquire(platform::kInstanceLockName);
    if (!lock) return kExitRefused;
    const std::string path = sim::StateFileFor(ctx.global.settings);
    if (!sim::ResetBoardState(path, ctx.board->name)) {
      ctx.err << "velotune-cli: cannot write " << path << "\n";
      return kExitRefused;
    }
    ctx.out << "Board " << ctx.board->name << " is at its power-on state.\n";
    return kExitOk;
  });
}

}  // namespace cli
