// quit: close the running windowed program, as its Close button does.
#include <ostream>
#include <string>

#include "app/check_exit.h"
#include "cli/app.h"
#include "cli/command.h"
#include "cli/text.h"
#include "os/named_event.h"

namespace cli {

void AddQuitCommands(CLI::App& app, CommandTable& table) {
  CLI::App* quit = app.add_subcommand(
      "quit", "Close the running windowed velotune, as its Close button does (no board needed)");
  table.Add(quit, [](Context& ctx) {
    // The windowed program watches its exit event; the hardware is not touched from here.
    std::string error;
    switch (os::SignalNamedEvent(app::kExitEventName, error)) {
      case os::SignalOutcome::kSignalled:
        ctx.out << "Asked the running velotune to close.\n";
        return kExitOk;
      case os::SignalOutcome::kNoOwner:
        ctx.Fail("velotune is not running");
        return kExitRefused;
      case os::SignalOutcome::kFailed:
        break;
    }
    ctx.Fail(Printable(error));
    return kExitRefused;
  });
}

}  // namespace cli
