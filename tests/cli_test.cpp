// velotune-cli as users run it: options, exit codes, the status report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/check_exit.h"
#include "app/session.h"
#include "machine/settings.h"
#include "os/clock.h"
#include "os/named_event.h"
#include "os/named_lock.h"
#include "platform/msupport.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"

namespace {

using nlohmann::json;
using testsupport::RunCli;

class CliTest : public testsupport::CliFixture {
 protected:
  json StatusOf(const std::string& board) {
    const auto r = Run({"--board", "sim:" + board, "status", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out);
  }
  // The simulated processor's clock as its board makes it: multiplier x generated FSB.
  double SimulatedCpuMHz(const std::string& board) {
    app::SessionOptions o;
    o.settingsPath = ini_;
    o.backend.board = sim::FindBoard(board);
    return o.backend.board->cpu.multiplier * app::DescribeSimulatedBoard(o).fsbMHz;
  }
};

// What `status` measures of the processor lies this close to its clock (relative).
constexpr double kCpuSpeedTolerance = 5e-4;

std::set<std::string> Keys(const json& j) {
  std::set<std::string> k;
  for (const auto& [key, value] : j.items())
    k.insert(key);
  return k;
}

TEST_F(CliTest, ListBoardsNamesEveryCatalogBoard) {
  const auto r = Run({"--list-boards"});
  ASSERT_EQ(r.code, 0);
  std::istringstream lines(r.out);
  std::set<std::string> names;
  // A name may hold single blanks; two or more end it.
  for (std::string line; std::getline(lines, line);)
    names.insert(line.substr(0, line.find("  ")));
  for (const sim::BoardDef& b : sim::Catalog())
    EXPECT_TRUE(names.count(b.name)) << b.name;
  EXPECT_EQ(names.size(), sim::Catalog().size());
}

TEST_F(CliTest, StatusJsonHasExactlyTheDocumentedKeys) {
  const json j = StatusOf("XQ45-PRO");
  EXPECT_EQ(Keys(j), (std::set<std::string>{"board", "southBridge", "memoryController",
                                            "clockGenerator", "hardwareMonitor", "voltages",
                                            "clocks", "measuredCpuMHz", "settings"}));
  EXPECT_EQ(Keys(j["board"]),
            (std::set<std::string>{"biosModel", "boardSection", "biosVersion", "cpuSocket"}));
  EXPECT_EQ(Keys(j["southBridge"]),
            (std::set<std::string>{"name", "vendor", "smbusHostType", "smbusBase"}));
  for (const char* role : {"memoryController", "clockGenerator", "hardwareMonitor"})
    EXPECT_EQ(Keys(j[role]), (std::set<std::string>{"class", "name"})) << role;
  EXPECT_EQ(Keys(j["voltages"]), (std::set<std::string>{"cpu", "memory", "chip", "fsb"}));
  for (const char* v : {"cpu", "memory", "chip", "fsb"})
    EXPECT_EQ(Keys(j["voltages"][v]),
              (std::set<std::string>{"class", "chip", "volts", "atDefault"}));
  EXPECT_EQ(Keys(j["clocks"]),
            (std::set<std::string>{"fsb", "memory", "pcie", "pci", "defaultFsb", "defaultMemory",
                                   "defaultPcie", "defaultPci", "stepMHz", "wideRange"}));
  EXPECT_EQ(Keys(j["settings"]), (std::set<std::string>{"safeFreq", "inWatch", "hwDefCpuClk"}));

  EXPECT_EQ(j["board"]["biosModel"], "XQ45-PRO");
  EXPECT_EQ(j["board"]["biosVersion"], "04/25/20");
  EXPECT_EQ(j["board"]["cpuSocket"], "Socket775");
  EXPECT_EQ(j["southBridge"]["name"], "Intel ICH10");
  EXPECT_EQ(j["southBridge"]["vendor"], "Intel");
  EXPECT_EQ(j["southBridge"]["smbusHostType"], 108);
  EXPECT_EQ(j["southBridge"]["smbusBase"], 0x400);
  EXPECT_EQ(j["settings"]["inWatch"], false);
  const double cpu = SimulatedCpuMHz("XQ45-PRO");
  EXPECT_NEAR(j["measuredCpuMHz"].get<double>(), cpu, cpu * kCpuSpeedTolerance);
}

TEST_F(CliTest, StatusOfOtherBoards) {
  const json amd = StatusOf("XA690-GM");
  EXPECT_EQ(amd["board"]["boardSection"], "XA690-GM_3");
  EXPECT_EQ(amd["southBridge"]["smbusHostType"], 1102);
  EXPECT_EQ(amd["southBridge"]["smbusBase"], 0x0B00);
  const json sis = StatusOf("xs655-tx");  // board names compare without case
  EXPECT_EQ(sis["southBridge"]["smbusHostType"], 503);
  EXPECT_EQ(sis["southBridge"]["smbusBase"], 0x10C0);
  EXPECT_EQ(sis["southBridge"]["name"], "SiS 964");
  EXPECT_EQ(sis["southBridge"]["vendor"], "SiS");
  const json nv = StatusOf("XN78-GD");
  EXPECT_EQ(nv["southBridge"]["name"], "nVIDIA MCP78");
  EXPECT_EQ(nv["board"]["cpuSocket"], "Socket940");

  const auto text = Run({"--board", "sim:XN78-GD", "status"});
  ASSERT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("nVIDIA MCP78"), std::string::npos);
  EXPECT_NE(text.out.find("nVidiaMCP78Io at 0x1C00"), std::string::npos);
  // The measured clock, to a tenth of a megahertz as the windows show it.
  std::smatch speed;
  ASSERT_TRUE(std::regex_search(text.out, speed, std::regex("\nCPU speed +([0-9]+\\.[0-9]) MHz\n")))
      << text.out;
  const double cpu = SimulatedCpuMHz("XN78-GD");
  EXPECT_NEAR(std::stod(speed[1]), cpu, cpu * kCpuSpeedTolerance + 0.05);
}

TEST_F(CliTest, BadInputGetsOneLineAndExitCodeTwoAndWritesNothing) {
  const std::string before = testsupport::ReadText(dir_.File("QXPanel.ini"));
  const std::vector<std::vector<std::string>> bad{
      {"--board", "sim:NO-SUCH-BOARD", "status"},
      {"--board", "XQ45-PRO", "status"},
      {"--time-scale", "-3", "status"},
      {"--time-scale", "fast", "status"},
      {"--frobnicate", "status"},
      {"status", "--xml"},
      {"launch"},
      {},
      {"--board", "", "status"},
      {"--settings", "", "status"},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (const auto& a : args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    const auto r = RunCli(args, dir_.Path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(testsupport::ReadText(dir_.File("QXPanel.ini")), before);
  EXPECT_FALSE(std::ifstream(dir_.File("velotune-sim-state.json")).good());
}

// A command that only reads works beside a settings file its user made read-only: the first
// run's bookkeeping that cannot be written is a warning, every run, and the file stays as it
// was. A command that changes something still fails when it cannot keep its records.
TEST_F(CliTest, ReadingCommandsWorkOnAReadOnlySettingsFile) {
  ASSERT_EQ(chmod(ini_.c_str(), 0444), 0);
  const std::string before = testsupport::ReadText(ini_);
  const std::vector<std::vector<std::string>> reading{
      {"status"}, {"fsb", "get"}, {"volt", "get"}, {"sensors"}, {"status", "--json"}};
  for (const auto& args : reading) {
    SCOPED_TRACE(args.front());
    const auto r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
    EXPECT_FALSE(r.out.empty());
  }
  EXPECT_EQ(testsupport::ReadText(ini_), before);
  const auto set = Run({"fsb", "set", "340"});
  EXPECT_NE(set.code, 0);
  EXPECT_EQ(set.err.find("warning: "), std::string::npos) << set.err;
  EXPECT_EQ(testsupport::ReadText(ini_), before);
}

// A message that quotes a very long input stays one line of bounded length.
TEST_F(CliTest, AVeryLongPathGivesAShortMessage) {
  const std::string path = dir_.File(std::string(120 * 1024, 'p'));
  const auto r = Run({"--settings", path, "status"});
  ASSERT_FALSE(r.err.empty());
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 500u) << line.substr(0, 80);
}

TEST_F(CliTest, HelpListsTheCommandsAndOptions) {
  const auto r = Run({"--help"});
  ASSERT_EQ(r.code, 0);
  for (const char* word : {"status", "sim", "smbus", "quit", "--hardware", "--force", "--board",
                           "--settings", "--time-scale", "--yes", "--list-boards"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST_F(CliTest, GuardsEndWithExitCodeOne) {
  {
    const auto sibling = os::NamedLock::TryAcquire(platform::kSiblingLockName);
    const auto r = Run({"status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "velotune-cli: " + std::string(platform::kSiblingMessage) + "\n");
    EXPECT_TRUE(r.out.empty());
  }
  {
    // The simulated board's lock sits beside its state: a copy working in another folder is
    // no second copy.
    const auto first = os::NamedLock::Acquire(dir_.File("QXPanelIII.lock"));
    ASSERT_EQ(first.status, os::LockStatus::kAcquired);
    const auto r = Run({"status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "velotune-cli: another copy of velotune is running\n");
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(Run({"sim", "reset"}).code, 1);
    const testsupport::TempDir elsewhere;
    testsupport::WriteText(elsewhere.File("QXPanel.ini"),
                           testsupport::ReadText(testsupport::SampleIniPath()));
    EXPECT_EQ(RunCli({"--time-scale", "1000", "status"}, elsewhere.Path()).code, 0);
  }
  EXPECT_EQ(Run({"status"}).code, 0);
}

// A lock that cannot be taken at all is no second copy: it says why, with exit code 3.
TEST_F(CliTest, ALockThatCannotBeTakenSaysWhy) {
  std::filesystem::create_directory(dir_.File("QXPanelIII.lock"));
  const auto r = Run({"status"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("QXPanelIII.lock"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(r.out.empty());
}

// quit signals the windowed program's exit event and touches no board, so it works while that
// program holds the board's lock; with no program, it says so.
TEST_F(CliTest, QuitClosesTheRunningProgramOrSaysNoneRuns) {
  const testsupport::TempDir runtime;
  const testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path().c_str());
  const std::string before = testsupport::ReadText(ini_);
  auto r = Run({"quit"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "velotune-cli: velotune is not running\n");
  EXPECT_TRUE(r.out.empty());
  {
    std::string error;
    const auto event = os::NamedEvent::Create(app::kExitEventName, error);
    ASSERT_NE(event, nullptr) << error;
    const auto board = os::NamedLock::Acquire(dir_.File("QXPanelIII.lock"));
    ASSERT_EQ(board.status, os::LockStatus::kAcquired);
    r = Run({"quit"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Asked the running velotune to close.\n");
    EXPECT_TRUE(r.err.empty());
    EXPECT_TRUE(event->Wait(0));
  }
  EXPECT_EQ(Run({"quit"}).code, 1);

  // An event folder that other users may enter is not used: one line that names it.
  std::filesystem::permissions(os::NamedEventFolder(), std::filesystem::perms::group_all,
                               std::filesystem::perm_options::add);
  r = Run({"quit"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(os::NamedEventFolder()), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  EXPECT_EQ(testsupport::ReadText(ini_), before);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("velotune-sim-state.json")));
}

TEST_F(CliTest, SimResetForgetsTheBoardState) {
  ASSERT_EQ(Run({"status"}).code, 0);
  const std::string state = dir_.File("velotune-sim-state.json");
  ASSERT_NE(testsupport::ReadText(state).find("XQ45-PRO"), std::string::npos);
  const auto r = Run({"sim", "reset"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testsupport::ReadText(state).find("XQ45-PRO"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(CliTest, FsbSetMovesTheSimulatedClockAndStatusShowsIt) {
  const auto set = Run({"--trace", "fsb", "set", "380"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.out.find("step 380.00 MHz -> 380.0 MHz"), std::string::npos) << set.out;
  EXPECT_EQ(set.err, "SetFsb 380\n");

  // The board keeps its clock between runs, as a real one does until power-off.
  const json j = StatusOf("XQ45-PRO");
  EXPECT_EQ(j["clocks"]["fsb"], 380.0);
  EXPECT_NEAR(j["clocks"]["memory"].get<double>(), 800.0 * 380 / 333, 1e-9);
  EXPECT_EQ(j["clocks"]["pcie"], 100.0);
  EXPECT_EQ(j["clocks"]["pci"], 33.3);
  EXPECT_EQ(j["clocks"]["defaultFsb"], 333.33);
  EXPECT_EQ(j["clocks"]["stepMHz"], 100);
  EXPECT_EQ(j["clocks"]["wideRange"], true);
  EXPECT_EQ(j["clockGenerator"]["class"], "ICS9LPRS926Io");
  EXPECT_EQ(j["memoryController"]["class"], "IntelP45MchIo");

  const auto get = Run({"fsb", "get"});
  ASSERT_EQ(get.code, 0);
  EXPECT_EQ(get.out.rfind("FSB 380.0 MHz", 0), 0u) << get.out;

  // Default: back to the board's clock, recorded as the safe one.
  const auto def = Run({"default"});
  ASSERT_EQ(def.code, 0) << def.err;
  EXPECT_EQ(StatusOf("XQ45-PRO")["clocks"]["fsb"], 333.3);
  EXPECT_EQ(machine::Settings(dir_.File("QXPanel.ini")).ReadString("Overclock", "SafeFreq"),
            "333.3");

  // A power-on reset of the simulated board brings the strapped clock back as well.
  ASSERT_EQ(Run({"fsb", "set", "390"}).code, 0);
  ASSERT_EQ(Run({"sim", "reset"}).code, 0);
  EXPECT_EQ(StatusOf("XQ45-PRO")["clocks"]["fsb"], 333.3);
}

TEST_F(CliTest, FsbSetRefusesBadTargetsAndWritesNothing) {
  for (const char* bad : {"abc", "-5", "0", "1000", "350MHz", ""}) {
    SCOPED_TRACE(bad);
    const auto r = Run({"fsb", "set", bad});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(StatusOf("XQ45-PRO")["clocks"]["fsb"], 333.3);
  const auto none = Run({"--board", "sim:XS655-TX", "fsb", "set", "250"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no clock generator"), std::string::npos);
}

// A chipset clock whose PLL is coarser than its 1 MHz steps: `default` from a raised clock goes
// all the way back, and only then records the default as the safe clock.
TEST_F(CliTest, DefaultReturnsAcrossACoarsePllAndRecordsOnlyAReachedClock) {
  const auto set = Run({"--board", "sim:XN73-V", "fsb", "set", "300"});
  ASSERT_EQ(set.code, 0) << set.err;
  const auto def = Run({"--board", "sim:XN73-V", "default"});
  ASSERT_EQ(def.code, 0) << def.err;
  const json j = StatusOf("XN73-V");
  EXPECT_NEAR(j["clocks"]["fsb"].get<double>(), j["clocks"]["defaultFsb"].get<double>(), 1.0);
  EXPECT_NEAR(j["settings"]["safeFreq"].get<double>(), j["clocks"]["defaultFsb"].get<double>(),
              0.01);
}

// The smbus commands on the simulated reference board, whose bus carries its clock generator at
// 0x69 and four voltage regulators at 0x20-0x23.
class SmbusCliTest : public CliTest {};

TEST_F(SmbusCliTest, DetectDrawsI2cdetectsMapAndLeavesTheClockGeneratorAlone) {
  const std::string none = "-- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n";
  const std::string head =
      "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
      "00:                         -- -- -- -- -- -- -- -- \n"
      "10: " +
      none + "20: 20 21 22 23 -- -- -- -- -- -- -- -- -- -- -- -- \n30: " + none + "40: " + none +
      "50: " + none;
  const std::string tail = "70: -- -- -- -- -- -- -- --                         \n";
  const auto r = Run({"smbus", "detect"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head + "60: -- -- -- -- -- -- -- -- --    -- -- -- -- -- -- \n" + tail);
  EXPECT_NE(r.err.find("0x69 was not probed"), std::string::npos) << r.err;

  const auto all = Run({"smbus", "detect", "--all"});
  ASSERT_EQ(all.code, 0) << all.err;
  // Probed, the reference board's clock generator answers at 0x69.
  EXPECT_EQ(all.out, head + "60: -- -- -- -- -- -- -- -- -- 69 -- -- -- -- -- -- \n" + tail);
  EXPECT_TRUE(all.err.empty()) << all.err;
}

TEST_F(SmbusCliTest, AbsentDevicesFailWithExitCodeOne) {
  const auto get = Run({"smbus", "get", "0x50", "0"});
  EXPECT_EQ(get.code, 1);
  EXPECT_EQ(get.err, "velotune-cli: no answer from 0x50 (command 0x00).\n");
  EXPECT_TRUE(get.out.empty());
  // The simulated board is no real hardware: nothing to confirm, and the write is not
  // acknowledged.
  const auto set = Run({"smbus", "set", "0x2d", "0x81", "7"});
  EXPECT_EQ(set.code, 1);
  EXPECT_EQ(set.err, "velotune-cli: the write to 0x2d (command 0x81) did not complete.\n");
  const auto block = Run({"smbus", "dump", "0x2d", "s"});
  EXPECT_EQ(block.code, 1);
  EXPECT_EQ(block.err, "velotune-cli: the block read from 0x2d failed.\n");

  const auto dump = Run({"smbus", "dump", "87"});  // decimal 87 is 0x57
  ASSERT_EQ(dump.code, 0) << dump.err;
  std::istringstream lines(dump.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef");
  // Every read failed: XX in each cell and X in each character.
  std::string cells;
  for (int i = 0; i < 16; ++i)
    cells += "XX ";
  int rows = 0;
  for (; std::getline(lines, line); ++rows) {
    char label[16];
    std::snprintf(label, sizeof label, "%02x: ", rows * 16);
    EXPECT_EQ(line, label + cells + "   " + std::string(16, 'X'));
  }
  EXPECT_EQ(rows, 16);
}

// A controller that moves blocks only cannot scan the bus with byte reads: it says so, with
// exit code 3, rather than drawing an empty map.
TEST_F(SmbusCliTest, ControllersThatCannotDoTheCommandSaySo) {
  const auto detect = Run({"--board", "sim:XS655-TX", "smbus", "detect"});
  EXPECT_EQ(detect.code, 3);
  EXPECT_NE(detect.err.find("SiS 964"), std::string::npos) << detect.err;
  EXPECT_NE(detect.err.find("byte reads"), std::string::npos) << detect.err;
  EXPECT_TRUE(detect.out.empty());
  EXPECT_EQ(Run({"--board", "sim:XS655-TX", "smbus", "get", "0x50", "0"}).code, 3);
  // The MCP61's controller has no class in the program: named, and refused.
  const auto mcp61 = Run({"--board", "sim:XN61-S", "smbus", "detect"});
  EXPECT_EQ(mcp61.code, 3);
  EXPECT_NE(mcp61.err.find("not supported"), std::string::npos) << mcp61.err;
}

TEST_F(SmbusCliTest, BadArgumentsGetOneLineAndExitCodeTwo) {
  const std::vector<std::vector<std::string>> bad{
      {"smbus", "get", "0x02", "0"},
      {"smbus", "get", "0x78", "0"},
      {"smbus", "get", "0x50", "0x100"},
      {"smbus", "get", "zz", "0"},
      {"smbus", "get", "0x", "0"},
      {"smbus", "get", "-1", "0"},
      {"smbus", "get", "0x50", "0", "q"},
      {"smbus", "get", "0x50", "0", "bw"},
      {"smbus", "get", "0x50"},
      {"smbus", "set", "0x50", "0", "256"},
      {"smbus", "set", "0x50", "0", "0x1ff"},
      {"smbus", "set", "0x50", "0"},
      {"smbus", "set", "0x50", "0", "1", "s"},
      {"smbus", "dump", "0x50", "w"},
      {"smbus", "dump", "0x7f"},
      {"smbus"},
      {"--hardware", "--board", "sim:XQ45-PRO", "smbus", "detect"},
      {"--hardware", "--time-scale", "10", "status"},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (const auto& a : args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    const auto r = RunCli(args, dir_.Path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(std::ifstream(dir_.File("velotune-sim-state.json")).good());
}

// A clock change is guarded until its quiet periods have passed: on every catalog board with a
// clock generator, `fsb set` ends with the change over (InWatch cleared, no watchdog counting in
// the board's saved state) and the board keeps its new clock.
TEST_F(CliTest, FsbSetEndsWithTheWatchdogStoppedOnEveryBoard) {
  const std::string ini = dir_.File("QXPanel.ini");
  const std::string state = dir_.File("velotune-sim-state.json");
  for (const sim::BoardDef& b : sim::Catalog()) {
    const json before = StatusOf(b.name);
    if (before["clockGenerator"]["class"].is_null()) continue;
    SCOPED_TRACE(b.name);
    const double target = before["clocks"]["defaultFsb"].get<double>() + 5;
    const auto set = Run({"--board", "sim:" + b.name, "fsb", "set", machine::FormatNumber(target)});
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(machine::Settings(ini).ReadString("Overclock", "InWatch"), "0");
    EXPECT_EQ(testsupport::ReadText(state).find("xpiresAtUnixMs"), std::string::npos);
    EXPECT_NEAR(StatusOf(b.name)["clocks"]["fsb"].get<double>(), target, 1.0);
    if (b.name == "XN630A-M" || b.name == "XN61-S") {
      // Chipsets whose watchdog a clock write may leave counting: the board still runs the
      // clock after more than a minute of the board's time.
      os::Clock::Sleep(70'000);
      const json info = json::parse(Run({"--board", "sim:" + b.name, "sim", "info", "--json"}).out);
      EXPECT_EQ(info["resets"], 0);
      EXPECT_NEAR(StatusOf(b.name)["clocks"]["fsb"].get<double>(), target, 1.0);
    }
    ASSERT_EQ(Run({"--board", "sim:" + b.name, "sim", "reset"}).code, 0);
  }
}

// After a run that died during a change: read-only commands report it and write nothing; a
// command that writes to the hardware recovers first and says so; `restore` runs the whole
// start-up sequence.
TEST_F(CliTest, APendingRecoveryIsReportedAndRunBeforeTheNextWrite) {
  const std::string ini = dir_.File("QXPanel.ini");
  // The board's records are made (the processor's at the second start).
  ASSERT_EQ(Run({"fsb", "get"}).code, 0);
  ASSERT_EQ(Run({"fsb", "get"}).code, 0);
  machine::Settings settings(ini);
  ASSERT_TRUE(settings.WriteString("Overclock", "SafeFreq", "380"));
  ASSERT_TRUE(settings.WriteString("Overclock", "InWatch", "1"));
  const std::string recorded = testsupport::ReadText(ini);

  const auto status = Run({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("Recovery pending"), std::string::npos) << status.out;
  EXPECT_EQ(StatusOf("XQ45-PRO")["settings"]["inWatch"], true);
  EXPECT_EQ(Run({"fsb", "get"}).code, 0);
  EXPECT_EQ(testsupport::ReadText(ini), recorded);
  EXPECT_EQ(StatusOf("XQ45-PRO")["clocks"]["fsb"], 333.3);

  const auto up = Run({"--trace", "volt", "up", "cpu"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out.rfind("Recovery: the last run ended during a clock change", 0), 0u) << up.out;
  EXPECT_EQ(up.err, "SetFsb 377\n");  // one guarded write, 3 MHz below the safe clock
  EXPECT_EQ(settings.ReadString("Overclock", "InWatch"), "0");
  EXPECT_NEAR(*settings.ReadNumber("Overclock", "SafeFreq"), 377.0, 0.5);

  // `restore` on a normal start: the last safe clock again, from the default after a reset.
  ASSERT_EQ(Run({"sim", "reset"}).code, 0);
  const auto restore = Run({"--trace", "restore"});
  EXPECT_EQ(restore.code, 0) << restore.err;
  EXPECT_NE(restore.out.find("Done: the last safe clock of"), std::string::npos) << restore.out;
  EXPECT_NEAR(StatusOf("XQ45-PRO")["clocks"]["fsb"].get<double>(), 377.0, 0.5);
  EXPECT_EQ(settings.ReadString("Overclock", "InWatch"), "0");
  // Already there: nothing to do.
  const auto again = Run({"--trace", "restore"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_NE(again.out.find("nothing to restore"), std::string::npos) << again.out;
}

// V3/V6/V9: back to the default clock and voltages, the default recorded as safe, then the
// default plus the board's preset step.
TEST_F(CliTest, PresetsStartFromTheDefault) {
  ASSERT_EQ(Run({"fsb", "set", "380"}).code, 0);
  ASSERT_EQ(Run({"volt", "up", "cpu"}).code, 0);
  const auto v6 = Run({"--trace", "preset", "v6"});
  ASSERT_EQ(v6.code, 0) << v6.err;
  EXPECT_EQ(v6.err, "SetFsb 333.33\nSetFsb 341.33\n");
  const json j = StatusOf("XQ45-PRO");
  EXPECT_NEAR(j["clocks"]["fsb"].get<double>(), 341.33, 0.5);
  EXPECT_EQ(j["voltages"]["cpu"]["atDefault"], true);
  EXPECT_NEAR(*machine::Settings(dir_.File("QXPanel.ini")).ReadNumber("Overclock", "SafeFreq"),
              333.33, 0.5);
  EXPECT_EQ(Run({"preset", "v4"}).code, 2);
}

}  // namespace
