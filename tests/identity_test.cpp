// Board and processor identity: BIOS text, board revision, socket, hardware-change check.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "machine/identity.h"
#include "machine/machine.h"
#include "support/fixtures.h"

namespace {

using machine::ParseBiosText;

// Model and version are split at the first "(": the model is the text before it with trailing
// blanks dropped, and the version is at most eight characters after it, so "04/25/2008)" yields
// "04/25/20".
TEST(BiosText, ModelAndVersion) {
  struct Case {
    std::string text, model, version;
  };
  // Without "(" the model is the first 127 characters and the version characters 129 to 136.
  const std::string noParen = std::string(126, 'M') + "X#" + "VERSION1tail";
  // The 127th character is a blank, so the model trims to 126 characters; the 128th, '#', belongs
  // to neither part.
  const std::string blank127 = std::string(126, 'M') + " #" + "V1.0";
  // With 128 characters and no "(", the model stops at 127 and nothing reaches the version's start
  // at 129, so the version is empty.
  const Case cases[] = {
      {"XQ45-PRO (04/25/2008)", "XQ45-PRO", "04/25/20"},
      {"ABC(1.02)xyz", "ABC", "1.02)xyz"},
      {"(1.0)", "", "1.0)"},
      {"NOPAREN", "NOPAREN", ""},
      {noParen, std::string(126, 'M') + "X", "VERSION1"},
      {blank127, std::string(126, 'M'), "V1.0"},
      {std::string(128, 'Q'), std::string(127, 'Q'), ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The input text labels any failure, since several cases share the loop.
    SCOPED_TRACE(c.text);
    const machine::BiosId id = ParseBiosText(c.text);
    EXPECT_EQ(id.model, c.model);
    EXPECT_EQ(id.version, c.version);
  }
}

// Each simulated board's image goes through ReadBiosId, which also sets BoardSection to the parsed
// model.
TEST(BiosText, ReadFromAmiAndAwardImages) {
  for (const auto& [board, model, version] : {std::tuple{"XQ45-PRO", "XQ45-PRO", "04/25/20"},
                                              std::tuple{"XQ845PE-L", "XQ845PE-L", "V1.02)A"}}) {
    testsupport::SimBoardFixture fixture(*sim::FindBoard(board));
    machine::MachineState m(fixture.Dir().File("QXPanel.ini"));
    machine::ReadBiosId(m, fixture.Io());
    EXPECT_EQ(m.BiosModel, model);
    EXPECT_EQ(m.BoardSection, model);
    EXPECT_EQ(m.BiosVersion, version);
  }
  // Without a driver the text, and so model, version and section, are empty.
  machine::MachineState m("/nonexistent/QXPanel.ini");
  // An interface with no driver behind it reads no BIOS text.
  machine::ReadBiosId(m, hw::IOInterface(nullptr));
  EXPECT_EQ(m.BiosModel, "");
  EXPECT_EQ(m.BoardSection, "");
}

TEST(BoardRevision, LargestListedRevisionNotAboveTheStraps) {
  const std::vector<unsigned> list = machine::ParseCheckVer("1,3,5");
  ASSERT_EQ(list, (std::vector<unsigned>{1, 3, 5}));
  // Traced from the table: straps 0 to 2 map to "M_1", 3 and 4 to "M_3", 5 to "M_5", and 6 and 7
  // keep the plain section "M".
  const char* expected[] = {"M_1", "M_1", "M_1", "M_3", "M_3", "M_5", "M", "M"};
  for (unsigned r = 0; r < 8; ++r)
    EXPECT_EQ(machine::SectionForRevision("M", list, r), expected[r]) << "revision " << r;

  // Parsing stops at the first entry that is not a number, is above 7, or is empty, and keeps the
  // entries before it.
  EXPECT_EQ(machine::ParseCheckVer("2,x,5"), (std::vector<unsigned>{2}));
  EXPECT_EQ(machine::ParseCheckVer("1,8,5"), (std::vector<unsigned>{1}));
  EXPECT_EQ(machine::ParseCheckVer("1,,5"), (std::vector<unsigned>{1}));
  // Leading blanks are accepted, and the 9 ends the list after 0 to 7, leaving eight entries.
  EXPECT_EQ(machine::ParseCheckVer(" 0, 1,2,3,4,5,6,7,9").size(), 8u);
  EXPECT_TRUE(machine::ParseCheckVer("").empty());
}

TEST(BoardRevision, ReadFromTheStrapsOfAnAmdBoard) {
  testsupport::SimBoardFixture fixture(*sim::FindBoard("XA690-GM"));
  const std::string ini = fixture.Dir().File("QXPanel.ini");
  // CheckVer is read from the section named by the BIOS model, so the ini must be written before
  // MachineState loads it.
  testsupport::WriteText(ini, "[XA690-GM]\nCheckVer=1,3,5\n");
  machine::MachineState m(ini);
  machine::ReadBiosId(m, fixture.Io());
  machine::ApplyBoardRevision(m, fixture.Io());
  EXPECT_EQ(m.BoardSection, "XA690-GM_3");

  // An Intel board keeps its plain section and its south bridge is not written.
  testsupport::SimBoardFixture intel(sim::ReferenceBoard());
  testsupport::WriteText(ini, "[XQ45-PRO]\nCheckVer=1,3,5\n");
  machine::MachineState i(ini);
  machine::ReadBiosId(i, intel.Io());
  machine::ApplyBoardRevision(i, intel.Io());
  EXPECT_EQ(i.BoardSection, "XQ45-PRO");
}

TEST(CpuSocket, NamesCompareWithoutCaseAndUnknownNamesLeaveTheCode) {
  const testsupport::TempDir dir;
  const std::string ini = dir.File("QXPanel.ini");
  struct Case {
    const char* type;
    uint8_t code;
  };
  for (const Case& c : {Case{"socket775", 0}, Case{"Socket1156", 7}, Case{"SOCKETC3", 6},
                        Case{"Socket939", 4}, Case{"Socket AM2", 0}, Case{"unknown", 8}}) {
    testsupport::WriteText(ini, std::string("[B]\nCPUType=") + c.type + "\n");
    machine::MachineState m(ini);
    m.BoardSection = "B";
    machine::ReadCpuSocket(m);
    EXPECT_EQ(m.CpuSocket, c.code) << c.type;
  }
  // A BoardSection that the ini does not hold leaves CpuSocket at kSocketUnknown.
  machine::MachineState none(ini);
  none.BoardSection = "NoSuchBoard";
  machine::ReadCpuSocket(none);
  EXPECT_EQ(none.CpuSocket, machine::kSocketUnknown);
}

TEST(HardwareChanged, FirstRunSameMachineAndAChangedProcessor) {
  const testsupport::TempDir dir;
  const std::string ini = dir.File("QXPanel.ini");
  {
    testsupport::SimBoardFixture board(sim::ReferenceBoard());
    os::CpuSource& cpu = board.Hw().Cpu();
    machine::MachineState m(ini);
    m.DefFsbMHz = 333.33;
    EXPECT_TRUE(machine::HardwareChanged(m, cpu));  // nothing recorded yet
    // HWDefCPUClk holds the recorded default clock, which is compared with DefFsbMHz.
    ASSERT_TRUE(m.Config.WriteString("Overclock", "HWDefCPUClk", "333.33"));
    ASSERT_TRUE(m.Config.WriteString("Overclock", "SafeFreq", "350"));
    EXPECT_FALSE(machine::HardwareChanged(m, cpu));  // records [CPU] on the way
    EXPECT_EQ(m.Config.ReadString("CPU", "ProcessorID"), "67194_133120_67691453_3219913727");
    EXPECT_EQ(m.Config.ReadString("CPU", "ProcessorRevision"), "5898");
    EXPECT_FALSE(machine::HardwareChanged(m, cpu));
    // A check that finds no change leaves SafeFreq as it was.
    EXPECT_EQ(m.Config.ReadString("Overclock", "SafeFreq"), "350");
    // A different default clock is a different board.
    m.DefFsbMHz = 266.66;
    EXPECT_TRUE(machine::HardwareChanged(m, cpu));
  }
  {
    // Same board clock, another processor: the new identity is recorded.
    testsupport::SimBoardFixture board(*sim::FindBoard("XQ35-ELITE"));
    os::CpuSource& cpu = board.Hw().Cpu();
    machine::MachineState m(ini);
    m.DefFsbMHz = 333.9;
    EXPECT_TRUE(machine::HardwareChanged(m, cpu));
    // The XQ35-ELITE's processor revision replaces the one recorded for the reference board.
    EXPECT_EQ(m.Config.ReadString("CPU", "ProcessorRevision"), "3846");
    EXPECT_FALSE(machine::HardwareChanged(m, cpu));
  }
  // A recorded clock that is not a number reads as empty, that is 0 MHz.
  testsupport::WriteText(ini, "[Overclock]\nHWDefCPUClk=fast\n");
  // The rewritten ini holds no [CPU] section, so only the clock can make this check report a
  // change, as in the first block.
  os::CpuSource& cpu = os::HostCpu();
  machine::MachineState m(ini);
  // A 0.5 MHz clock against the 0 read from "fast" counts as unchanged, while 200 MHz does not.
  m.DefFsbMHz = 0.5;
  EXPECT_FALSE(machine::HardwareChanged(m, cpu));
  m.DefFsbMHz = 200;
  EXPECT_TRUE(machine::HardwareChanged(m, cpu));
}

}  // namespace
