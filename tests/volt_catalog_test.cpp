// The catalog's boards with their shipped settings sections: every hardware monitor and every
// voltage wiring or regulator is found on some board and moves its rail up, down and back to
// the default through the session's operations, the monitor reads a rail's old voltage until it
// has settled, and velotune-cli shows and steps the voltages and lists the sensors.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "os/clock.h"
#include "platform/detection.h"
#include "sim/sim_driver.h"
#include "support/fixtures.h"

namespace {

using testsupport::TempDir;
using testsupport::ValueOf;
using volt::Role;

// Two ISL6322 members are left to the regulator tests: their probes take a regulator whose
// step register reads 0xFE, an offset no board comes up with.
const std::set<std::string> kNotOnACatalogBoard{"ISL6322_965_2Io", "ISL6322_965_3Io"};

TEST(VoltageCatalog, EveryMonitorAndVoltageClassIsOnABoardAndMovesItsRail) {
  std::map<std::string, std::string> monitors, voltages;  // class -> board
  for (const sim::BoardDef& board : sim::Catalog()) {
    SCOPED_TRACE(board.name);
    TempDir dir;
    const auto m = testsupport::StartMachine(board, dir);
    ASSERT_EQ(m->State(), platform::MSupport::StartState::kRunning);
    if (const monitor::ISAHwMonitorIo* mon = m->HwMonitor())
      monitors[mon->ClassName()] = board.name;

    for (const Role role : volt::kRoles) {
      const volt::VoltageControl* v = m->Voltage(role);
      if (!v) continue;
      SCOPED_TRACE(v->ClassName());
      EXPECT_EQ(v->GetRole(), role);
      voltages[v->ClassName()] = board.name;
      auto now = [&] { return m->Voltages()[static_cast<size_t>(role)]; };

      const platform::RoleVoltage start = now();
      ASSERT_TRUE(start.read);
      ASSERT_TRUE(start.atDefault) << "the board comes up at its default";
      ASSERT_TRUE(start.volts.has_value()) << "every catalog board has a monitor";

      // Up until the reading rises (a step may be finer than the monitor's resolution) and the
      // setting has left its default (some ISL6322 members count their first step as default).
      int steps = 0;
      while ((now().volts <= start.volts || now().atDefault) && steps < 4) {
        ASSERT_TRUE(m->StepVoltage(role, platform::VoltageStep::kUp));
        ++steps;
      }
      EXPECT_GT(*now().volts, *start.volts) << "after " << steps << " steps up";
      EXPECT_FALSE(now().atDefault);
      // Down the same way comes back to the default.
      for (int i = 0; i < steps; ++i)
        ASSERT_TRUE(m->StepVoltage(role, platform::VoltageStep::kDown));
      EXPECT_TRUE(now().atDefault);
      EXPECT_NEAR(*now().volts, *start.volts, 0.1);
      // And from above, all roles back to their defaults at once.
      ASSERT_TRUE(m->StepVoltage(role, platform::VoltageStep::kUp));
      ASSERT_TRUE(m->ResetVoltages());
      ASSERT_TRUE(m->ReadVoltages());
      EXPECT_TRUE(now().atDefault);
      EXPECT_NEAR(*now().volts, *start.volts, 0.1);
    }
  }

  for (const monitor::MonitorRow& row : monitor::MonitorRows())
    EXPECT_TRUE(monitors.contains(row.className)) << row.className << " is on no board";
  for (const Role role : volt::kRoles)
    for (const platform::Candidate& c : platform::VoltageCandidates(role))
      EXPECT_EQ(voltages.contains(c.className), !kNotOnACatalogBoard.contains(c.className))
          << c.className;
}

TEST(VoltageCatalog, TheMonitorSeesTheOldVoltageUntilTheRailHasSettled) {
  // XA790-FX: FSB termination through two GPIO pins, 50 mV a step, read directly by the IT8720F.
  const testsupport::ScopedTimeScale slower(20);
  TempDir dir;
  const auto m = testsupport::StartMachine(*sim::FindBoard("XA790-FX"), dir);
  volt::VoltageControl* fsb = m->Voltage(Role::kFsb);
  monitor::ISAHwMonitorIo* mon = m->HwMonitor();
  ASSERT_NE(fsb, nullptr);
  ASSERT_NE(mon, nullptr);
  const double before = ValueOf(mon->ReadVolt(volt::kFsbMonitorInput));
  ASSERT_TRUE(fsb->StepUp());
  EXPECT_DOUBLE_EQ(ValueOf(mon->ReadVolt(volt::kFsbMonitorInput)), before) << "not settled yet";
  os::Clock::Sleep(sim::kDefaultRailSettleMs + 50);
  EXPECT_NEAR(ValueOf(mon->ReadVolt(volt::kFsbMonitorInput)), before + 0.05, 0.016);
  // The voltage object's own read-back waits long enough.
  ASSERT_TRUE(fsb->StepUp());
  EXPECT_NEAR(ValueOf(fsb->ReadVoltage(volt::Settle::kWait)).volts.value_or(0), before + 0.10,
              0.016);
}

TEST(VoltageCatalog, HotterWithAHigherClockAndCoreVoltage) {
  TempDir dir;
  const auto m = testsupport::StartMachine(sim::ReferenceBoard(), dir);
  monitor::ISAHwMonitorIo* mon = m->HwMonitor();
  ASSERT_NE(mon, nullptr);
  const double cool = ValueOf(mon->ReadTemp(1));
  ASSERT_TRUE(m->Guard()->Change(m->DefFsbMHz + 40).Reached());
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(m->CpuVoltageUp());
  EXPECT_GT(ValueOf(mon->ReadTemp(1)), cool);
}

using VoltageCli = testsupport::CliFixture;

TEST_F(VoltageCli, StatusShowsTheMonitorAndTheFourVoltages) {
  const auto r = Run({"--board", "sim:XA690-GM", "status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["hardwareMonitor"]["class"], "IT8716FIo");
  EXPECT_EQ(j["hardwareMonitor"]["name"], "IT8716F");
  EXPECT_EQ(j["voltages"]["cpu"]["class"], "ISL6324Io");
  EXPECT_EQ(j["voltages"]["cpu"]["chip"], "ISL6324");
  EXPECT_EQ(j["voltages"]["memory"]["class"], "ITE8718_MEM_Voltage_7Io");
  EXPECT_DOUBLE_EQ(j["voltages"]["memory"]["volts"].get<double>(), 1.95);
  EXPECT_EQ(j["voltages"]["memory"]["atDefault"], true);
  EXPECT_EQ(j["voltages"]["chip"]["class"], "ITE8716_CHIP_Voltage_4Io");
  EXPECT_EQ(j["voltages"]["fsb"]["class"], "ITE8718_FSB_Voltage_5Io");

  const auto none = Run({"--board", "sim:XS648-FX", "status", "--json"});
  ASSERT_EQ(none.code, 0) << none.err;
  const auto n = nlohmann::json::parse(none.out);
  EXPECT_TRUE(n["hardwareMonitor"]["class"].is_null());
  EXPECT_TRUE(n["voltages"]["cpu"]["volts"].is_null());

  const auto text = Run({"--board", "sim:XA690-GM", "status"});
  EXPECT_NE(text.out.find("Hardware monitor    IT8716F  (IT8716FIo)"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Memory voltage      1.950 V, default  (IT8718, "
                          "ITE8718_MEM_Voltage_7Io)"),
            std::string::npos)
      << text.out;
}

TEST_F(VoltageCli, StepsAVoltageAndKeepsItAcrossRuns) {
  const auto up = Run({"volt", "up", "memory"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find("Memory voltage"), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("raised or lowered"), std::string::npos) << up.out;

  const auto get = Run({"status", "--json"});
  const auto j = nlohmann::json::parse(get.out);
  EXPECT_EQ(j["voltages"]["memory"]["atDefault"], false) << "the regulator keeps its setting";

  const auto def = Run({"volt", "default"});
  ASSERT_EQ(def.code, 0) << def.err;
  const auto after = nlohmann::json::parse(Run({"status", "--json"}).out);
  EXPECT_EQ(after["voltages"]["memory"]["atDefault"], true);
}

TEST_F(VoltageCli, RefusesWhatTheBoardDoesNotHave) {
  const auto role = Run({"volt", "up", "gpu"});
  EXPECT_EQ(role.code, 2);
  EXPECT_NE(role.err.find("'gpu' is not a voltage"), std::string::npos) << role.err;

  const auto absent = Run({"--board", "sim:XQ35-ELITE", "volt", "up", "cpu"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_NE(absent.err.find("no CPU voltage regulator was detected on this board"),
            std::string::npos)
      << absent.err;

  const auto sensors = Run({"--board", "sim:XS648-FX", "sensors"});
  EXPECT_EQ(sensors.code, 1);
  EXPECT_NE(sensors.err.find("no hardware monitor was detected"), std::string::npos) << sensors.err;
}

TEST_F(VoltageCli, SensorsListTheBoardsCaptionsOrTheFallbackSet) {
  const auto r = Run({"sensors", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = nlohmann::json::parse(r.out);
  ASSERT_EQ(rows.size(), 15u) << "the reference board captions every sensor";
  EXPECT_EQ(rows[0]["caption"], "CPU");
  EXPECT_EQ(rows[0]["kind"], "temperature");
  EXPECT_GT(rows[0]["value"].get<double>(), 25.0);
  EXPECT_EQ(rows[3]["caption"], "CPU Fan");
  EXPECT_GT(rows[3]["value"].get<double>(), 1000.0);
  EXPECT_EQ(rows[13]["caption"], "Memory");
  EXPECT_NEAR(rows[13]["value"].get<double>(), 1.8, 0.1);

  // A board section without captions shows the fallback set under the sensors' keys.
  const auto plain = Run({"--board", "sim:XN73-V", "sensors"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.out.find("TempSensor1Label"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find(" RPM"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("V33Label"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("VN12Label"), std::string::npos) << plain.out;
}

}  // namespace
