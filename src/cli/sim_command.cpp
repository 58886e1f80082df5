// sim: maintenance of the simulated board.
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/text.h"
#include "sim/board.h"

namespace cli {

using json = nlohmann::ordered_json;

void AddSimCommands(CLI::App& app, CommandTable& table) {
  CLI::App* simCmd = app.add_subcommand("sim", "Simulated-board maintenance");
  simCmd->require_subcommand(1);
  CLI::App* reset =
      simCmd->add_subcommand("reset", "Put the simulated board back to its power-on state");
  // Both sim commands refuse other back ends with a usage error rather than an exit code.
  table.Add(reset, [](Context& ctx) {
    if (ctx.backend.kind != app::Backend::Kind::kSimulated)
      throw UsageError("sim reset: the board is not a simulated one");
    // No session is opened here. The options are built without prompts or a dispatcher and go
    // straight to the reset.
    const app::SessionOptions options = ctx.Options(nullptr, nullptr);
    // An error text means the reset failed; nothing means the board is back at its power-on state.
    if (const auto why = app::ResetSimulatedBoard(options)) {
      ctx.Fail(Printable(*why));
      return kExitRefused;
    }
    ctx.out << "Board " << app::SimulatedBoard(options).name << " is at its power-on state.\n";
    return kExitOk;
  });

  // Held in a shared pointer so the flag CLI11 sets at parse time outlives this function and can
  // be read by the run lambda.
  auto asJson = std::make_shared<bool>(false);
  CLI::App* info = simCmd->add_subcommand(
      "info",
      "Show the simulated board's highest stable FSB, whether it is hung, how often its "
      "watchdog reset it and whether a watchdog is counting now");
  info->add_flag("--json", *asJson,
                 "As one JSON object {board, maxStableFsb, hung, resets, watchdogArmed}");
  table.Add(info, [asJson](Context& ctx) {
    if (ctx.backend.kind != app::Backend::Kind::kSimulated)
      throw UsageError("sim info: the board is not a simulated one");
    const app::SimulatedBoardInfo i = app::DescribeSimulatedBoard(ctx.Options(nullptr, nullptr));
    // Warnings go to the error stream one per line, so the output stream keeps only the report or
    // the JSON.
    for (const std::string& w : i.warnings)
      ctx.Fail("warning: " + Printable(w));
    if (*asJson) {
      // hung is only a boolean here; the MHz at which the board hung appears in the text form
      // alone.
      const json j = {{"board", i.board},
                      {"maxStableFsb", i.maxStableFsb},
                      {"hung", i.hungAtMHz.has_value()},
                      {"resets", i.resets},
                      {"watchdogArmed", i.watchdogArmed}};
      // Indented by two spaces; bytes that are not valid UTF-8 are replaced instead of making dump
      // throw.
      ctx.out << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      return kExitOk;
    }
    // The hang clock is rounded to one decimal: 203.46 becomes 2034.6, rounds to 2035 and prints
    // as 203.5.
    ctx.out << "Board               " << Printable(i.board) << "\n"
            << "Highest stable FSB  " << Number(i.maxStableFsb) << " MHz\n"
            << "Hung                "
            << (i.hungAtMHz ? "yes, at " + Number(std::round(*i.hungAtMHz * 10) / 10) +
                                  " MHz, until 'velotune-cli sim reset'"
                            : std::string("no"))
            << "\n"
            << "Watchdog resets     " << i.resets << "\n"
            << "Watchdog counting   " << (i.watchdogArmed ? "yes" : "no") << "\n";
    return kExitOk;
  });
}

}  // namespace cli
