/*
 * Turns an app::Snapshot into the status report, either as ordered JSON (StatusJson) or as aligned
 * label and value rows (StatusText). Both forms treat a value as absent when it is an empty
 * string, an empty optional or a clock at or below 0, and show it as null in JSON or "-" in text.
 * VoltageText renders one voltage role and is also used by the volt commands. Text from the
 * snapshot passes through Printable, so bytes outside printable ASCII show as \xNN escapes.
 */
#include "cli/status.h"

#include <cstdio>
#include <sstream>

#include "cli/text.h"

namespace cli {
namespace {

using json = nlohmann::ordered_json;

// An empty string means detection found nothing, so it becomes null rather than "".
json TextOrNull(const std::string& s) {
  return s.empty() ? json(nullptr) : json(s);
}
// A clock of 0 or below counts as not measured: 0.0 gives null and 200.0 stays 200.0.
json MHzOrNull(double v) {
  return v > 0.0 ? json(v) : json(nullptr);
}

json NumberOrNull(const std::optional<double>& v) {
  return v ? json(*v) : json(nullptr);
}

// A role that is not present still yields all four keys, each null, so every role object has the
// same shape.
json Voltage(const platform::RoleVoltage& v) {
  if (!v.present)
    return json{{"class", nullptr}, {"chip", nullptr}, {"volts", nullptr}, {"atDefault", nullptr}};
  // "atDefault" is null unless the setting was read; "volts" can be null even for a read role when
  // nothing measured it.
  return json{{"class", v.className},
              {"chip", TextOrNull(v.chipName)},
              {"volts", NumberOrNull(v.volts)},
              {"atDefault", v.read ? json(v.atDefault) : json()}};
}

// Four uppercase hex digits after "0x": 1024 gives "0x0400".
std::string Hex4(unsigned v) {
  char s[8];
  std::snprintf(s, sizeof s, "0x%04X", v);
  return s;
}

std::string OrDash(const std::string& s) {
  return s.empty() ? "-" : Printable(s);
}

}  // namespace

// A role with volts 1.25 that was read at its default gives "1.250 V, default  (chip, class)". A
// role that was read but not measured starts with "not measured (no hardware monitor)".
std::string VoltageText(const platform::RoleVoltage& v) {
  if (!v.present) return "-";
  std::string text;
  if (v.volts) {
    char volts[32];
    std::snprintf(volts, sizeof volts, "%.3f V", *v.volts);
    text = volts;
  } else {
    text = v.read ? "not measured (no hardware monitor)" : "not read";
  }
  // Only a role that was read can say whether it sits at its default.
  if (v.read) text += v.atDefault ? ", default" : ", raised or lowered";
  return text + "  (" + Printable(v.chipName) + ", " + v.className + ")";
}

// cpuSocket, stepMHz and wideRange are null unless the hardware was opened, because only then do
// they hold detected values.
json StatusJson(const app::Snapshot& s) {
  json j;
  j["board"] = {{"biosModel", TextOrNull(s.biosModel)},
                {"boardSection", TextOrNull(s.boardSection)},
                {"biosVersion", TextOrNull(s.biosVersion)},
                {"cpuSocket", s.hardwareOpen ? json(s.cpuSocket) : json()}};
  j["southBridge"] = {{"name", TextOrNull(s.southBridgeName)},
                      {"vendor", TextOrNull(s.southBridgeVendor)},
                      {"smbusHostType", s.smbusHostType ? json(*s.smbusHostType) : json()},
                      {"smbusBase", s.smbusBase ? json(*s.smbusBase) : json()}};
  // An absent chip gives null class and name; a present chip with an empty name gives only a null
  // name.
  auto chip = [](const std::optional<app::Snapshot::Chip>& c) {
    return json{{"class", c ? json(c->className) : json()},
                {"name", c ? TextOrNull(c->name) : json()}};
  };
  j["memoryController"] = chip(s.memoryController);
  j["clockGenerator"] = chip(s.clockGenerator);
  j["hardwareMonitor"] = chip(s.hardwareMonitor);
  // Keys come from RoleKey in kRoles order, and each role indexes s.voltages by its integer value,
  // so that array must follow the role numbering.
  json voltages = json::object();
  for (const volt::Role role : volt::kRoles)
    voltages[volt::RoleKey(role)] = Voltage(s.voltages[static_cast<size_t>(role)]);
  j["voltages"] = std::move(voltages);
  j["clocks"] = {{"fsb", MHzOrNull(s.clocks.FsbMHz)},
                 {"memory", MHzOrNull(s.clocks.MemClockMHz)},
                 {"pcie", MHzOrNull(s.clocks.PcieMHz)},
                 {"pci", MHzOrNull(s.clocks.PciMHz)},
                 {"defaultFsb", MHzOrNull(s.defaultFsb)},
                 {"defaultMemory", MHzOrNull(s.defaultMemory)},
                 {"defaultPcie", MHzOrNull(s.defaultPcie)},
                 {"defaultPci", MHzOrNull(s.defaultPci)},
                 {"stepMHz", s.hardwareOpen ? json(s.stepMHz) : json()},
                 {"wideRange", s.hardwareOpen ? json(s.wideRange) : json()}};
  j["measuredCpuMHz"] = MHzOrNull(s.measuredCpuMHz);
  // safeFreq and hwDefCpuClk are null when no value is recorded; inWatch is always a boolean.
  j["settings"] = {{"safeFreq", NumberOrNull(s.safeFreq)},
                   {"inWatch", s.inWatch},
                   {"hwDefCpuClk", NumberOrNull(s.hwDefCpuClk)}};
  return j;
}

std::string StatusText(const app::Snapshot& s) {
  std::ostringstream out;
  // Pads each label to 20 columns so the values line up in one column.
  auto row = [&](const char* label, const std::string& value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-20s", label);
    out << head << value << "\n";
  };
  // The Hardware row appears only after the hardware was opened.
  if (s.hardwareOpen) row("Hardware", Printable(s.hardware));
  row("Board", OrDash(s.biosModel) + "  (BIOS version " + OrDash(s.biosVersion) + ")");
  row("Board section", OrDash(s.boardSection) + "  (" + s.cpuSocket + ")");
  std::string sb = OrDash(s.southBridgeName);
  // An empty host class is reported as "not supported", and a missing base prints as 0x0000.
  if (s.smbusHostType) {
    sb += "  (SMBus host " + std::to_string(*s.smbusHostType) +
          (s.smbusHostClass.empty() ? std::string(", not supported")
                                    : std::string(" ") + s.smbusHostClass) +
          " at " + Hex4(s.smbusBase.value_or(0)) + ")";
  }
  row("South bridge", sb);
  // This row appears only when a kernel driver holds the SMBus, and it tells whether writes were
  // forced past it.
  if (const auto& k = s.smbusKernelDriver) {
    std::string owner = "kernel driver " + Printable(k->driver);
    if (!k->module.empty()) owner += " (module " + Printable(k->module) + ")";
    owner += s.smbusWritesAllowed ? "; SMBus writes forced" : "; SMBus writes refused";
    row("SMBus in use by", owner);
  }
  std::string mch = s.memoryController ? Printable(s.memoryController->name) : "-";
  if (s.memoryController) mch += "  (" + s.memoryController->className + ")";
  row("Memory controller", mch);
  char cpu[32];
  // The text is always formatted, but the row shows "-" unless the measured speed is positive.
  std::snprintf(cpu, sizeof cpu, "%.1f MHz", s.measuredCpuMHz);
  row("CPU speed", s.measuredCpuMHz > 0.0 ? cpu : "-");
  // Clock rows, the safe clock and the recovery notice appear only with a clock generator;
  // otherwise a single "-" row.
  if (s.clockGenerator) {
    char clocks[200];
    std::snprintf(clocks, sizeof clocks,
                  "FSB %.1f MHz (default %.2f), memory %.1f MHz, PCI-E %.1f MHz, PCI %.1f MHz",
                  s.clocks.FsbMHz, s.defaultFsb, s.clocks.MemClockMHz, s.clocks.PcieMHz,
                  s.clocks.PciMHz);
    row("Clock generator",
        Printable(s.clockGenerator->name) + "  (" + s.clockGenerator->className + ")");
    row("Clocks", clocks);
    // With no recorded safe clock the default FSB stands in: a default of 200 gives "200.0 MHz
    // (the default: none recorded)".
    char safe[120];
    std::snprintf(safe, sizeof safe, "%.1f MHz%s", s.safeFreq.value_or(s.defaultFsb),
                  s.safeFreq ? "" : " (the default: none recorded)");
    row("Last safe clock", safe);
    if (s.inWatch)
      row("Recovery pending",
          "the last run ended during a clock change; 'velotune-cli restore' (or the next command "
          "that writes to the hardware) brings the clock to 3 MHz below the last safe clock");
  } else {
    row("Clock generator", "-");
  }
  std::string mon = s.hardwareMonitor ? Printable(s.hardwareMonitor->name) : "-";
  if (s.hardwareMonitor) mon += "  (" + s.hardwareMonitor->className + ")";
  row("Hardware monitor", mon);
  // One row per role, in kRoles order, labelled "<title> voltage".
  for (const volt::Role role : volt::kRoles) {
    const std::string label = std::string(volt::RoleTitle(role)) + " voltage";
    row(label.c_str(), VoltageText(s.voltages[static_cast<size_t>(role)]));
  }
  return out.str();
}

}  // namespace cli
