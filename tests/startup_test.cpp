// Start-up of the machine-support object: guards, the driver-missing path, detection, and
// shut-down.
#include <gtest/gtest.h>

#include <vector>

#include "driver/driver.h"
#include "hw/smbus.h"
#include "os/named_lock.h"
#include "platform/msupport.h"
#include "support/fixtures.h"

namespace {

using platform::MSupport;

// Stands in for the user: each message is kept as "title|text", every confirmation is answered
// yes, and a file choice returns no file.
class RecordingPrompts final : public os::UserPrompts {
 public:
  void ShowMessage(const std::string& title, const std::string& text) override {
    messages.push_back(title + "|" + text);
  }
  bool Confirm(const std::string&, const std::string&) override { return true; }
  std::optional<std::string> ChooseFile(const std::string&, bool, const std::string&) override {
    return std::nullopt;
  }
  std::vector<std::string> messages;
};

class StartupTest : public ::testing::Test {
 protected:
  // Builds start-up options over the temporary settings file; the driver opener makes a simulated
  // driver for the given board, with its state kept in a file in the same temporary directory.
  platform::MSupportOptions Options(const sim::BoardDef& board) {
    platform::MSupportOptions o;
    o.settingsPath = ini_;
    o.prompts = &prompts_;
    const std::string state = dir_.File("state.json");
    o.openDriver = [&board, state](std::string&) {
      return std::make_unique<sim::SimDriver>(board, state);
    };
    return o;
  }

  // Each test starts from a fresh copy of the sample settings, so whatever a session writes never
  // reaches the sample or another test.
  void SetUp() override {
    testsupport::WriteText(ini_, testsupport::ReadText(testsupport::SampleIniPath()));
  }

  testsupport::TempDir dir_;
  std::string ini_ = dir_.File("QXPanel.ini");
  RecordingPrompts prompts_;
};

// The inner scope ends the session before the last check, which shows the instance lock is free
// again once the object is destroyed.
TEST_F(StartupTest, DetectsTheBoardAndShutsDownClean) {
  {
    MSupport m(Options(sim::ReferenceBoard()));
    ASSERT_EQ(m.State(), MSupport::StartState::kRunning);
    EXPECT_EQ(m.BiosModel, "XQ45-PRO");
    EXPECT_EQ(m.BoardSection, "XQ45-PRO");
    EXPECT_EQ(m.BiosVersion, "04/25/20");
    EXPECT_EQ(m.CpuSocket, machine::kSocket775);
    EXPECT_EQ(m.SouthBridgeName, "Intel ICH10");
    EXPECT_EQ(m.SouthBridgeVendor, "Intel");
    ASSERT_NE(m.Hardware(), nullptr);
    ASSERT_NE(m.Hardware()->Smbus(), nullptr);
    EXPECT_EQ(m.Hardware()->Smbus()->Row().code, hw::HostCode::kIntelIch10);
    ASSERT_NE(m.MemoryController(), nullptr);
    EXPECT_STREQ(m.MemoryController()->ClassName(), "IntelP45MchIo");
    EXPECT_EQ(m.MchName, "Intel P45/G41 MCH");
    ASSERT_NE(m.ClockGen(), nullptr);
    EXPECT_STREQ(m.ClockGen()->ClassName(), "ICS9LPRS926Io");
    EXPECT_EQ(m.ClockGenName, "ICS9LPRS926");
    EXPECT_EQ(m.WatchdogTicks, 7);
    EXPECT_EQ(m.WatchdogTickMs, 1000);
    EXPECT_EQ(m.ClockStepMHz, 100);  // set by the clock generator's detection
    EXPECT_TRUE(m.WideClockRange);
    EXPECT_EQ(m.TurboStep9MHz, 10);
    // The default bus clock is the table value; the value below it comes from the running clocks.
    EXPECT_DOUBLE_EQ(m.DefFsbMHz, 333.33);
    EXPECT_DOUBLE_EQ(m.Clocks().FsbMHz, 333.3);
    EXPECT_DOUBLE_EQ(m.Clocks().PcieMHz, 100.0);
    EXPECT_DOUBLE_EQ(m.Clocks().PciMHz, 33.3);
    // The memory clock scales with the running bus against the nominal 333: 800 × 333.3 / 333 ≈
    // 800.72 MHz.
    EXPECT_NEAR(m.Clocks().MemClockMHz, 800.0 * 333.3 / 333, 1e-9);
    // The hardware context works through the very driver object the session opened.
    EXPECT_EQ(&m.Hardware()->Driver(), m.Driver());
    EXPECT_TRUE(prompts_.messages.empty());
  }
  // Nothing of the session is left behind.
  EXPECT_NE(os::NamedLock::TryAcquire(platform::kInstanceLockName), nullptr);
}

// The board section can carry a revision suffix, as with "_3" here; for the other boards it equals
// the model name.
TEST_F(StartupTest, SouthBridgeNamesAndRevisionSections) {
  struct Case {
    const char* board;
    const char* section;
    const char* southBridge;
    uint8_t socket;
  };
  for (const Case& c : {Case{"XA690-GM", "XA690-GM_3", "ATI SB600", machine::kSocket940},
                        Case{"XS655-TX", "XS655-TX", "SiS 964", machine::kSocket478},
                        Case{"XN73-V", "XN73-V", "nVIDIA NF630i", machine::kSocket775},
                        Case{"XC700-ITX", "XC700-ITX", "VIA CX700M", machine::kSocketC3}}) {
    SCOPED_TRACE(c.board);
    MSupport m(Options(*sim::FindBoard(c.board)));
    EXPECT_EQ(m.BoardSection, c.section);
    EXPECT_EQ(m.SouthBridgeName, c.southBridge);
    EXPECT_EQ(m.CpuSocket, c.socket);
  }
}

// Holding the sibling utility's lock makes start-up stop before any driver is opened. The one
// message has an empty title, hence the leading "|".
TEST_F(StartupTest, SiblingUtilityRefusesWithItsMessage) {
  const auto sibling = os::NamedLock::TryAcquire(platform::kSiblingLockName);
  ASSERT_NE(sibling, nullptr);
  bool opened = false;
  auto o = Options(sim::ReferenceBoard());
  o.openDriver = [&](std::string&) {
    opened = true;
    return std::unique_ptr<hw::PortIoDriver>();
  };
  MSupport m(std::move(o));
  EXPECT_EQ(m.State(), MSupport::StartState::kSiblingRunning);
  EXPECT_TRUE(m.GuardTripped());
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_EQ(prompts_.messages[0], std::string("|") + platform::kSiblingMessage);
  EXPECT_FALSE(opened);
}

// The second copy finds the instance lock taken and ends without a message; the first keeps its
// hardware and driver.
TEST_F(StartupTest, SecondCopyEndsSilentlyAndTheFirstRunsOn) {
  MSupport first(Options(sim::ReferenceBoard()));
  ASSERT_EQ(first.State(), MSupport::StartState::kRunning);
  {
    MSupport second(Options(sim::ReferenceBoard()));
    EXPECT_EQ(second.State(), MSupport::StartState::kSecondCopy);
    EXPECT_TRUE(second.GuardTripped());
  }
  EXPECT_TRUE(prompts_.messages.empty());
  ASSERT_NE(first.Hardware(), nullptr);
  EXPECT_EQ(&first.Hardware()->Driver(), first.Driver());
}

TEST_F(StartupTest, MissingDriverLeavesEveryRoleEmpty) {
  auto o = Options(sim::ReferenceBoard());
  // The opener reports its failure through the out-parameter, and the session keeps that text as
  // its driver error.
  o.openDriver = [](std::string& error) {
    error = "The port-I/O driver cannot be opened.";
    return std::unique_ptr<hw::PortIoDriver>();
  };
  MSupport m(std::move(o));
  EXPECT_EQ(m.State(), MSupport::StartState::kDriverMissing);
  // A missing driver is not a guard stop: the guard stays untripped while every detected name and
  // role stays empty.
  EXPECT_FALSE(m.GuardTripped());
  EXPECT_EQ(m.DriverError(), "The port-I/O driver cannot be opened.");
  EXPECT_EQ(m.Hardware(), nullptr);
  EXPECT_EQ(m.Mch, nullptr);
  EXPECT_EQ(m.BiosModel, "");
  EXPECT_EQ(m.SouthBridgeName, "");
}

}  // namespace
