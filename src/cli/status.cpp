#include "cli/status.h"

#include <cstdio>
#include <sstream>

#include "cli/text.h"
#include "hw/smbus.h"

namespace cli {
namespace {

using json = nlohmann::ordered_json;

json TextOrNull(const std::string& s) {
  return s.empty() ? json(nullptr) : json(s);
}
json MHzOrNull(double v) {
  return v > 0.0 ? json(v) : json(nullptr);
}

json NumberSetting(const platform::MSupport& m, const char* key) {
  const auto v = m.Config.ReadNumber(machine::kOverclockSection, key);
  return v ? json(*v) : json(nullptr);
}

json Voltage() {
  return json{{"class", nullptr}, {"chip", nullptr}, {"volts", nullptr}, {"atDefault", nullptr}};
}

std::string Hex4(unsigned v) {
  char s[8];
  std::snprintf(s, sizeof s, "0x%04X", v);
  return s;
}

std::string OrDash(const std::string& s) {
  return s.empty() ? "-" : Printable(s);
}

}  // namespace

json StatusJson(const platform::MSupport& m) {
  const bool hasHost = hw::SmbusHostType > 1;
  json j;
  j["board"] = {{"biosModel", TextOrNull(m.BiosModel)},
                {"boardSection", TextOrNull(m.BoardSection)},
                {"biosVersion", TextOrNull(m.BiosVersion)},
                {"cpuSocket", m.Driver() ? json(machine::SocketName(m.CpuSocket)) : json()}};
  j["southBridge"] = {{"name", TextOrNull(m.SouthBridgeName)},
                      {"vendor", TextOrNull(m.SouthBridgeVendor)},
                      {"smbusHostType", hasHost ? json(hw::SmbusHostType) : json()},
                      {"smbusBase", hasHost ? json(hw::SmbusBase) : json()}};
  const clocks::PciMchIo* mch = m.MemoryController();
  j["memoryController"] = {{"class", mch ? json(mch->ClassName()) : json()},
                           {"name", TextOrNull(m.MchName)}};
  const clocks::I2cClockGenIo* gen = m.ClockGen();
  j["clockGenerator"] = {{"class", gen ? json(gen->ClassName()) : json()},
                         {"name", TextOrNull(m.ClockGenName)}};
  j["hardwareMonitor"] = {{"class", nullptr}, {"name", TextOrNull(m.HwMonitorName)}};
  j["voltages"] = {
      {"cpu", Voltage()}, {"memory", Voltage()}, {"chip", Voltage()}, {"fsb", Voltage()}};
  j["clocks"] = {{"fsb", MHzOrNull(m.FsbMHz)},
                 {"memory", MHzOrNull(m.MemClockMHz)},
                 {"pcie", MHzOrNull(m.PcieMHz)},
                 {"pci", MHzOrNull(m.PciMHz)},
                 {"defaultFsb", MHzOrNull(m.DefFsbMHz)},
                 {"defaultMemory", MHzOrNull(m.DefMemClockMHz)},
                 {"defaultPcie", MHzOrNull(m.DefPcieMHz)},
                 {"defaultPci", MHzOrNull(m.DefPciMHz)},
                 {"stepMHz", m.Driver() ? json(m.ClockStepMHz) : json()},
                 {"wideRange", m.Driver() ? json(m.WideClockRange) : json()}};
  const double measured = m.MeasuredCpuMHz.load();
  j["measuredCpuMHz"] = MHzOrNull(measured);
  j["settings"] = {
      {"safeFreq", NumberSetting(m, machine::kSafeFreqKey)},
      {"inWatch", m.Config.ReadBool(machine::kOverclockSection, machine::kInWatchKey, false)},
      {"hwDefCpuClk", NumberSetting(m, machine::kHwDefCpuClkKey)}};
  return j;
}

std::string StatusText(const platform::MSupport& m) {
  std::ostringstream s;
  auto row = [&](const char* label, const std::string& value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-20s", label);
    s << head << value << "\n";
  };
  if (m.Driver()) row("Hardware", Printable(m.Driver()->Describe()));
  row("Board", OrDash(m.BiosModel) + "  (BIOS version " + OrDash(m.BiosVersion) + ")");
  row("Board section", OrDash(m.BoardSection) + "  (" + machine::SocketName(m.CpuSocket) + ")");
  std::string sb = OrDash(m.SouthBridgeName);
  if (hw::SmbusHostType > 1) {
    const hw::SmbusHostModel* model = hw::FindSmbusHostModel(hw::SmbusHostType);
    sb += "  (SMBus host " + std::to_string(hw::SmbusHostType) +
          (model ? std::string(" ") + model->className : std::string(", no host class")) + " at " +
          Hex4(hw::SmbusBase) + ")";
  }
  row("South bridge", sb);
  if (const auto& k = hw::SmbusKernelDriver) {
    std::string owner = "kernel driver " + Printable(k->driver);
    if (!k->module.empty()) owner += " (module " + Printable(k->module) + ")";
    owner += hw::SmbusWritesAllowed() ? "; SMBus writes forced" : "; SMBus writes refused";
    row("SMBus in use by", owner);
  }
  std::string mch = OrDash(m.MchName);
  if (const clocks::PciMchIo* c = m.MemoryController())
    mch += std::string("  (") + c->ClassName() + ")";
  row("Memory controller", mch);
  std::string gen = OrDash(m.ClockGenName);
  if (const clocks::I2cClockGenIo* g = m.ClockGen()) {
    char clocks[160];
    std::snprintf(clocks, sizeof clocks,
                  "FSB %.1f MHz (default %.2f), memory %.1f MHz, PCI-E %.1f MHz, PCI %.1f MHz",
                  m.FsbMHz, m.DefFsbMHz, m.MemClockMHz, m.PcieMHz, m.PciMHz);
    gen += std::string("  (") + g->ClassName() + ")";
    row("Clock generator", gen);
    row("Clocks", clocks);
  } else {
    row("Clock generator", gen);
  }
  row("Hardware monitor", OrDash(m.HwMonitorName));
  return s.str();
}

}  // namespace cli
