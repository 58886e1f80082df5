// The simulated machine's highest stable FSB: a clock above it hangs the machine until an armed
// watchdog resets the board (velotune-cli ends with exit code 4), or for good when nothing is
// armed (exit code 5, and every later command says so until `sim reset`).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "machine/settings.h"
#include "os/clock.h"
#include "platform/msupport.h"
#include "sim/sim_driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

class SimInstabilityTest : public testsupport::CliFixture {
 protected:
  json Info(const std::string& board) {
    const auto r = Run({"--board", "sim:" + board, "sim", "info", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out);
  }
};

TEST_F(SimInstabilityTest, EveryBoardHasAHighestStableFsbSpreadOverTheCatalog) {
  double least = 1e9, most = 0;
  for (const sim::BoardDef& b : sim::Catalog()) {
    SCOPED_TRACE(b.name);
    const json j = Info(b.name);
    std::set<std::string> keys;
    for (const auto& [key, value] : j.items())
      keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"board", "maxStableFsb", "hung", "resets",
                                           "watchdogArmed"}));
    EXPECT_EQ(j["board"], b.name);
    EXPECT_EQ(j["hung"], false);
    EXPECT_EQ(j["resets"], 0);
    const double headroom = j["maxStableFsb"].get<double>() - b.nominalFsbMHz;
    EXPECT_GE(headroom, 3.0);
    EXPECT_LE(headroom, 60.0);
    least = std::min(least, headroom);
    most = std::max(most, headroom);
  }
  EXPECT_LE(least, 10.0);
  EXPECT_GE(most, 50.0);
}

// A watched change above the highest stable clock: the machine hangs, the armed watchdog resets
// the board, the process ends as after a power loss, and the next command recovers.
TEST_F(SimInstabilityTest, AHangWhileArmedEndsWithTheWatchdogsReset) {
  const std::string board = "XA480-M";  // 200 MHz, stable to 208
  const double top = Info(board)["maxStableFsb"].get<double>();
  ASSERT_DOUBLE_EQ(top, 208.0);
  const auto set = Run({"--board", "sim:" + board, "fsb", "set", "215"});
  EXPECT_EQ(set.code, 4) << set.out << set.err;
  EXPECT_EQ(set.err, "velotune-cli: the board hung at 210.0 MHz and was reset by its watchdog\n");
  const json after = Info(board);
  EXPECT_EQ(after["resets"], 1);
  EXPECT_EQ(after["hung"], false);
  machine::Settings settings(dir_.File("QXPanel.ini"));
  EXPECT_EQ(settings.ReadString("Overclock", "InWatch"), "1");  // the next start knows

  // The reset brought the board back to its power-on clock; the recovery finds it low enough.
  const auto restore = Run({"--board", "sim:" + board, "restore"});
  EXPECT_EQ(restore.code, 0) << restore.err;
  EXPECT_NE(restore.out.find("FSB 200.0 MHz"), std::string::npos) << restore.out;
  EXPECT_EQ(settings.ReadString("Overclock", "InWatch"), "0");
}

// A run that died during a change left the chip's watchdog counting, and it ran out while no
// program ran: the board came back at its power-on clock before the next start, which is a
// start like any other after a reset, not a reset under it. The recovery takes the clock 3 MHz
// below the last safe one (exit 0), where it used to end with exit 4 and restore nothing.
TEST_F(SimInstabilityTest, AResetWhileNoProgramRanIsRecoveredAtTheNextStart) {
  const std::string board = "XQ865PE-NEO";  // 200 MHz
  ASSERT_EQ(Run({"--board", "sim:" + board, "fsb", "set", "215"}).code, 0);
  {
    // What the dead run left: the change recorded, the chip's watchdog counting 40 s.
    platform::MSupportOptions o;
    o.settingsPath = ini_;
    const std::string state = sim::StateFileFor(ini_);
    o.openDriver = [&](std::string&) {
      return std::make_unique<sim::SimDriver>(*sim::FindBoard(board), state);
    };
    platform::MSupport m(std::move(o));
    ASSERT_NE(m.ClockGen(), nullptr);
    ASSERT_TRUE(m.WriteSetting("Overclock", "SafeFreq", "212"));
    ASSERT_TRUE(m.WriteSetting(machine::kOverclockSection, machine::kInWatchKey, "1"));
    ASSERT_TRUE(m.ClockGen()->SetWatchdogTime(40));
    ASSERT_TRUE(m.ClockGen()->EnableWatchdog(true));
  }
  EXPECT_EQ(Info(board)["watchdogArmed"], true);
  os::Clock::Sleep(45'000);  // nothing runs meanwhile
  EXPECT_EQ(Info(board)["resets"], 1);

  const auto restore = Run({"--board", "sim:" + board, "restore"});
  EXPECT_EQ(restore.code, 0) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("lowered to 209 MHz, 3 MHz below the last safe clock of 212 MHz"), std::string::npos)
      << restore.out;
  machine::Settings settings(ini_);
  EXPECT_EQ(settings.ReadString("Overclock", "InWatch"), "0");
  EXPECT_NEAR(settings.ReadNumber("Overclock", "SafeFreq").value_or(0), 209.0, 0.5);
  EXPECT_EQ(Info(board)["resets"], 1);
  EXPECT_EQ(Info(board)["watchdogArmed"], false);
}

// A clock written above the highest stable one with nothing armed (here straight to the chip):
// the machine stays hung. Every later command says so with exit code 5 until `sim reset`.
TEST_F(SimInstabilityTest, AHangWithNothingArmedLastsUntilThePowerSwitch) {
  // An ICS block chip: its PLL write arms nothing.
  const sim::BoardDef& board = *sim::FindBoard("XA785-G");
  {
    platform::MSupportOptions o;
    o.settingsPath = dir_.File("QXPanel.ini");
    const std::string state = sim::StateFileFor(o.settingsPath);
    std::vector<sim::HangEnd> ends;
    o.openDriver = [&](std::string&) {
      auto d = std::make_unique<sim::SimDriver>(board, state);
      d->MakeUnstable([&](const sim::HangEnd& end) { ends.push_back(end); });
      return d;
    };
    platform::MSupport m(std::move(o));
    ASSERT_NE(m.ClockGen(), nullptr);
    // The PLL write completes; the chip's next request (its latch, a read-back) does not.
    EXPECT_FALSE(m.ClockGen()->SetFsb(250.0));
    EXPECT_FALSE(m.ClockGen()->GetFsb());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].reset);
    EXPECT_NEAR(ends[0].hungAtMHz, 250.0, 0.5);
  }
  EXPECT_EQ(Info(board.name)["hung"], true);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"fsb", "get"}, {"fsb", "set", "205"}}) {
    std::vector<std::string> full{"--board", "sim:" + board.name};
    full.insert(full.end(), args.begin(), args.end());
    const auto r = Run(full);
    EXPECT_EQ(r.code, 5) << args[0];
    EXPECT_NE(r.err.find("hung at 250"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sim reset"), std::string::npos) << r.err;
  }
  ASSERT_EQ(Run({"--board", "sim:" + board.name, "sim", "reset"}).code, 0);
  EXPECT_EQ(Info(board.name)["hung"], false);
  EXPECT_EQ(Run({"--board", "sim:" + board.name, "status"}).code, 0);
}

}  // namespace
