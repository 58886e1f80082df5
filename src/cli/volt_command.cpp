// volt get / up / down / default: the four voltage roles (CPU, memory, chipset, FSB), stepped
// as the main window steps them, then read back after the regulator settled.
// sensors: the hardware monitor's temperatures, fans and voltages.
#include <ostream>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/status.h"
#include "cli/text.h"

namespace cli {
namespace {

using json = nlohmann::ordered_json;

// Pads the "<title> voltage" label to 16 columns, narrower than the 20 of the status report.
void PrintVoltage(std::ostream& out, const app::Snapshot& s, volt::Role role) {
  char head[32];
  std::snprintf(head, sizeof head, "%-16s",
                (std::string(volt::RoleTitle(role)) + " voltage").c_str());
  out << head << VoltageText(s.voltages[static_cast<size_t>(role)]) << "\n";
}

// Prints the voltages from a fresh snapshot before it looks at r.ok, so the user sees the
// resulting state even when the operation failed. `only` limits the output to the role that was
// stepped. A failure ends with kExitRefused.
int Report(Context& ctx, Session& s, const app::OperationResult& r,
           std::optional<volt::Role> only = std::nullopt) {
  const std::shared_ptr<const app::Snapshot> snapshot = s.app->Current();
  for (const volt::Role role : volt::kRoles)
    if (!only || role == *only) PrintVoltage(ctx.out, *snapshot, role);
  if (!r.ok) {
    ctx.Fail(r.message);
    return ctx.Finish(s, kExitRefused);
  }
  return ctx.Finish(s, kExitOk);
}

// Matches the argument exactly against each RoleKey. Unknown text is a usage error that quotes at
// most 40 characters of it.
volt::Role ParseRole(const std::string& command, const std::string& text) {
  for (const volt::Role role : volt::kRoles)
    if (text == volt::RoleKey(role)) return role;
  throw UsageError(command + ": '" + Shown(text) +
                   "' is not a voltage; say cpu, memory, chip or fsb");
}

// The role string lives in a shared_ptr because the parser writes into it during parsing and the
// handler runs later. The lambda's copy of the pointer keeps that storage alive after AddStep
// returns.
void AddStep(CLI::App& volt, CommandTable& table, const char* name, platform::VoltageStep step,
             const char* help) {
  auto role = std::make_shared<std::string>();
  CLI::App* cmd = volt.add_subcommand(name, help);
  cmd->add_option("ROLE", *role, "cpu, memory, chip or fsb")->required();
  table.Add(cmd, [role, step, name](Context& ctx) {
    // Parses the role before the session opens, so a bad role is reported without touching the
    // hardware.
    const volt::Role r = ParseRole(std::string("volt ") + name, *role);
    Session s;
    if (const int rc = ctx.Open(s); rc != kExitOk) return rc;
    const std::string what = std::string("This steps the ") + volt::RoleKey(r) + " voltage " +
                             (step == platform::VoltageStep::kUp ? "up" : "down") + ".";
    // Confirmation comes before RecoverFirst and the step, so a refusal writes nothing to the
    // hardware.
    if (!ctx.Confirm(s, what)) return kExitRefused;
    if (const int rc = ctx.RecoverFirst(s); rc != kExitOk) return rc;
    return Report(ctx, s, s.app->StepVoltage(r, step), r);
  });
}

// A sensor kind other than temperature or fan is reported as a voltage in "V". value, error and an
// empty caption become null.
json SensorsJson(const std::vector<app::SensorReading>& readings) {
  json rows = json::array();
  for (const app::SensorReading& r : readings) {
    const char* kind = r.sensor->kind == monitor::SensorKind::kTemperature ? "temperature"
                       : r.sensor->kind == monitor::SensorKind::kFan       ? "fan"
                                                                           : "voltage";
    const char* unit = r.sensor->kind == monitor::SensorKind::kTemperature ? "C"
                       : r.sensor->kind == monitor::SensorKind::kFan       ? "RPM"
                                                                           : "V";
    rows.push_back({{"key", r.sensor->captionKey},
                    {"caption", r.caption.empty() ? json() : json(r.caption)},
                    {"kind", kind},
                    {"input", r.sensor->input},
                    {"value", r.value ? json(*r.value) : json()},
                    {"unit", unit},
                    {"error", r.error ? json(hw::ErrorText(*r.error)) : json()}});
  }
  return rows;
}

}  // namespace

void AddVoltageCommands(CLI::App& app, CommandTable& table) {
  CLI::App* volt = app.add_subcommand(
      "volt",
      "Read or step the CPU, memory, chipset and FSB voltages (each step waits for the "
      "regulator to settle)");
  // Exactly one of get, up, down or default must follow "volt".
  volt->require_subcommand(1);

  CLI::App* get = volt->add_subcommand("get", "Read the four voltages again and show them");
  table.Add(get, [](Context& ctx) {
    Session s;
    if (const int rc = ctx.Open(s); rc != kExitOk) return rc;
    ctx.BeginReading(s);
    // Reading commands call BeginReading before they read; only the commands that write ask for
    // confirmation and recover first.
    return Report(ctx, s, s.app->ReadVoltages());
  });
  AddStep(*volt, table, "up", platform::VoltageStep::kUp, "Raise ROLE's voltage by one step");
  AddStep(*volt, table, "down", platform::VoltageStep::kDown, "Lower ROLE's voltage by one step");
  CLI::App* def = volt->add_subcommand("default", "Return every voltage to its default");
  table.Add(def, [](Context& ctx) {
    Session s;
    if (const int rc = ctx.Open(s); rc != kExitOk) return rc;
    if (!ctx.Confirm(s, "This returns every voltage to its default.")) return kExitRefused;
    if (const int rc = ctx.RecoverFirst(s); rc != kExitOk) return rc;
    // Resets every role, so Report is given no single role and prints all four.
    return Report(ctx, s, s.app->ResetVoltages());
  });

  // Held in a shared_ptr for the same reason as the role in AddStep: the flag is set during
  // parsing and read later by the handler.
  auto asJson = std::make_shared<bool>(false);
  CLI::App* sensors = app.add_subcommand(
      "sensors", "Show the hardware monitor's temperatures, fan speeds and voltages");
  sensors->add_flag("--json", *asJson, "As JSON");
  table.Add(sensors, [asJson](Context& ctx) {
    Session s;
    if (const int rc = ctx.Open(s); rc != kExitOk) return rc;
    ctx.BeginReading(s);
    // Without a hardware monitor the command fails with kExitRefused instead of printing an empty
    // list.
    if (!s.app->HasHardwareMonitor()) {
      ctx.Fail("no hardware monitor was detected on this board");
      return ctx.Finish(s, kExitRefused);
    }
    const std::vector<app::SensorReading> readings = s.app->ReadSensors();
    if (*asJson) {
      ctx.out << SensorsJson(readings).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      return ctx.Finish(s, kExitOk);
    }
    for (const app::SensorReading& r : readings) {
      char head[32];
      // An empty caption falls back to the sensor's captionKey, which is printed without escaping.
      const std::string caption = r.caption.empty() ? r.sensor->captionKey : Printable(r.caption);
      std::snprintf(head, sizeof head, "%-14s", caption.c_str());
      // A reading without a value shows its error text; when no error was recorded it shows the
      // kIo text.
      ctx.out << head
              << (r.value ? r.text
                          : std::string("no reading (") +
                                hw::ErrorText(r.error.value_or(hw::Error::kIo)) + ")")
              << "\n";
    }
    return ctx.Finish(s, kExitOk);
  });
}

}  // namespace cli
