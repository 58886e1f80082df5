// The board catalog as a whole: every board starts with its own section of the shipped settings
// file, and together the boards carry every clock-generator class and every memory-controller
// family the program knows.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "clock/i2c_clockgen.h"
#include "clock/mch.h"
#include "hw/smbus.h"
#include "platform/msupport.h"
#include "support/fixtures.h"

namespace {

struct Detected {
  std::string mch, clockGen;
};

// Starts the program once on every catalog board with the shipped settings file.
const std::map<std::string, Detected>& DetectAll() {
  static const std::map<std::string, Detected> all = [] {
    std::map<std::string, Detected> result;
    for (const sim::BoardDef& board : sim::Catalog()) {
      const testsupport::TempDir dir;
      const std::string ini = dir.File("QXPanel.ini");
      testsupport::WriteText(ini, testsupport::ReadText(testsupport::SampleIniPath()));
      platform::MSupportOptions o;
      o.settingsPath = ini;
      const std::string state = dir.File("state.json");
      o.openDriver = [&board, state](std::string&) {
        return std::make_unique<sim::SimDriver>(board, state);
      };
      platform::MSupport m(std::move(o));
      SCOPED_TRACE(board.name);
      EXPECT_EQ(m.State(), platform::MSupport::StartState::kRunning);
      // The board's section is in the shipped file and names a socket the program knows.
      EXPECT_TRUE(m.Config.HasSection(m.BoardSection)) << m.BoardSection;
      EXPECT_NE(m.CpuSocket, machine::kSocketUnknown);
      EXPECT_TRUE(m.Hardware() && m.Hardware()->SouthBridge().base == board.southBridge->base);
      Detected d;
      if (m.MemoryController()) d.mch = m.MemoryController()->ClassName();
      if (m.ClockGen()) {
        d.clockGen = m.ClockGen()->ClassName();
        // The clock the board's straps select is the one its clock generator reports.
        EXPECT_LT(std::fabs(m.DefFsbMHz - board.nominalFsbMHz), 1.0)
            << d.clockGen << " reports " << m.DefFsbMHz;
        EXPECT_LT(std::fabs(m.Clocks().FsbMHz - m.DefFsbMHz), 1.0);
      }
      result[board.name] = d;
    }
    return result;
  }();
  return all;
}

TEST(Catalog, EveryClockGeneratorClassRunsOnABoard) {
  std::set<std::string> found;
  for (const auto& [board, d] : DetectAll())
    if (!d.clockGen.empty()) found.insert(d.clockGen);
  for (const std::string_view name : clocks::ClockGeneratorClassNames())
    EXPECT_TRUE(found.count(std::string(name))) << name << " is on no catalog board";
}

TEST(Catalog, EveryMemoryControllerFamilyRunsOnABoard) {
  // One class per family is enough: the members of a family share their code and differ in
  // table rows, which the memory-controller tests cover one by one.
  const std::map<std::string, std::set<std::string>> families{
      {"Intel 845-875 (host bridge register 0xC6)",
       {"Intel845MchIo", "Intel845PEMchIo", "Intel865SDPEMchIo", "Intel875PMchIo"}},
      {"Intel 915-P45 (clock configuration register)",
       {"Intel915MchIo", "Intel945MchIo", "Intel965MchIo", "IntelG33MchIo", "IntelP45MchIo"}},
      {"Intel P55", {"IntelP55MchIo"}},
      {"processor DRAM configuration (AMD platforms)",
       {"ATI690MchIo", "ATI780MchIo", "ATI790MchIo", "ATI785MchIo", "nVidiaMCP78MchIo",
        "nVidiaNF520MchIo", "nVidiaNF630aMchIo", "nVidiaMCP61MchIo", "VIAK8T800Io"}},
      {"ATI 480", {"ATI480MchIo"}},
      {"VIA host-bridge straps", {"VIAKT333_266Io", "VIAKT400_600Io", "VIAP4X266EIo"}},
      {"VIA north-bridge functions 0:0.2/0:0.3",
       {"VIACX700MIo", "VIAP4M900Io", "VIAPT880_800Io", "VIAPM800_880Io", "VIAP4M800CEIo"}},
      {"nVidia MCP7A", {"nVidiaMCP7AMchIo"}},
      {"nVidia NF630i", {"nVidiaNF630iMchIo"}},
  };
  std::set<std::string> found;
  for (const auto& [board, d] : DetectAll())
    if (!d.mch.empty()) found.insert(d.mch);
  for (const auto& [family, classes] : families) {
    bool any = false;
    for (const std::string& c : classes)
      any = any || found.count(c);
    EXPECT_TRUE(any) << family << " runs on no catalog board";
  }
}

}  // namespace
