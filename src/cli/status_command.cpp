// status: what was detected, and the current clocks, voltages and settings.
#include <ostream>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/status.h"

namespace cli {

void AddStatusCommands(CLI::App& app, CommandTable& table) {
  auto json = std::make_shared<bool>(false);
  CLI::App* status =
      app.add_subcommand("status", "Show the detected chips, clocks, voltages and settings");
  status->add_flag("--json", *json, "As JSON");
  table.Add(status, [json](Context& ctx) {
    Session s;
    if (const int rc = ctx.Open(s); rc != kExitOk) return rc;
    ctx.BeginReading(s);
    // One measurement, here and now: a one-shot command runs no measuring thread.
    s.app->MeasureCpuSpeed();
    const std::shared_ptr<const app::Snapshot> snapshot = s.app->Current();
    if (*json)
      ctx.out << StatusJson(*snapshot).dump(2, ' ', false,
                                            nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
    else
      ctx.out << StatusText(*snapshot);
    return ctx.Finish(s, kExitOk);
  });
}

}  // namespace cli
