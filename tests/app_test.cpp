// The session facade: detection reports its progress, the snapshot says what was found, the
// policies the front ends share (the FSB range, the SMBus write check), and operations that
// can be stopped.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/session.h"
#include "support/fixtures.h"

namespace {

class SessionTest : public ::testing::Test {
 protected:
  // Each session in a folder of its own: its own settings, board state and instance lock.
  std::unique_ptr<app::Session> Open(const char* board,
                                     std::vector<std::string>* progress = nullptr) {
    // dirs_ keeps each folder until the fixture is torn down, so the settings file outlives the
    // session the test holds.
    const auto& dir = dirs_.emplace_back(std::make_unique<testsupport::TempDir>());
    // Every session starts from the same sample settings but writes only to its own copy.
    testsupport::WriteText(dir->File("QXPanel.ini"),
                           testsupport::ReadText(testsupport::SampleIniPath()));
    app::SessionOptions o;
    o.settingsPath = dir->File("QXPanel.ini");
    o.backend.board = sim::FindBoard(board);
    if (progress) o.onProgress = [progress](const std::string& step) { progress->push_back(step); };
    // Starts at kNoHardware, so the check below passes only when Open reports kRunning.
    app::OpenOutcome outcome = app::OpenOutcome::kNoHardware;
    std::string message;
    auto session = app::Session::Open(o, outcome, message);
    // EXPECT rather than ASSERT: a failed open still returns, possibly null, and the tests guard
    // that with ASSERT_NE where they go on to use the session.
    EXPECT_EQ(outcome, app::OpenOutcome::kRunning) << message;
    return session;
  }
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs_;
};

TEST_F(SessionTest, DetectionReportsItsStepsAndTheSnapshotWhatItFound) {
  std::vector<std::string> progress;
  const auto session = Open("XQ45-PRO", &progress);
  ASSERT_NE(session, nullptr);
  // The steps must arrive in exactly this order; a reordered or extra step fails the comparison.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "Reading the board's identity", "Looking for the hardware monitor",
                          "Looking for the memory controller", "Looking for the SMBus controller",
                          "Looking for the voltage regulators", "Looking for the clock generator",
                          "Reading the default clocks", "Reading the clocks"}));
  const auto s = session->Current();
  EXPECT_TRUE(s->hardwareOpen);
  EXPECT_EQ(s->biosModel, "XQ45-PRO");
  EXPECT_EQ(s->southBridgeName, "Intel ICH10");
  EXPECT_EQ(s->smbusHostType, 108);
  EXPECT_EQ(s->smbusHostClass, "IntelICH10Io");
  ASSERT_TRUE(s->clockGenerator);
  EXPECT_EQ(s->clockGenerator->className, "ICS9LPRS926Io");
  // On this wide-range board the window starts at the default clock and ends at 999 MHz.
  EXPECT_DOUBLE_EQ(s->defaultFsb, 333.33);
  EXPECT_DOUBLE_EQ(s->range.min, 333.33);
  EXPECT_DOUBLE_EQ(s->range.max, 999.0);
  EXPECT_TRUE(session->Warnings().empty());
  EXPECT_FALSE(session->PersistenceError());
}

// The range of the window: from the default clock to 999 MHz on wide-range boards, to the
// default + 200 elsewhere.
TEST_F(SessionTest, TheFsbRange) {
  const auto wide = Open("XQ45-PRO");
  // CheckFsbTarget returns nothing for an accepted target and a message for a refused one; both
  // ends of the range are accepted.
  EXPECT_FALSE(wide->CheckFsbTarget(333.33));
  EXPECT_FALSE(wide->CheckFsbTarget(999));
  // 333.3 lies just below the default of 333.33 and 999.001 just above the ceiling, and NaN is
  // refused as well.
  EXPECT_TRUE(wide->CheckFsbTarget(333.3));
  EXPECT_TRUE(wide->CheckFsbTarget(999.001));
  EXPECT_TRUE(wide->CheckFsbTarget(std::numeric_limits<double>::quiet_NaN()));
  const auto narrow = Open("XQ945P-NEO");
  // Here the limit is the default plus 200, so 400 passes and 400.01 is refused, which puts this
  // board's default at 200.
  EXPECT_FALSE(narrow->CheckFsbTarget(400));
  EXPECT_TRUE(narrow->CheckFsbTarget(400.01));
  // Without a clock generator every target is refused with a message, and ApplyFsb fails too.
  const auto none = Open("XS655-TX");
  ASSERT_TRUE(none->CheckFsbTarget(250));
  EXPECT_NE(none->CheckFsbTarget(250)->find("no clock generator"), std::string::npos);
  EXPECT_FALSE(none->ApplyFsb(250).ok);
}

TEST_F(SessionTest, SmbusWritesOnTheSimulatedBoard) {
  const auto session = Open("XQ45-PRO");
  // Address 0x50 draws an SPD warning but no refusal.
  const app::SmbusWriteCheck eeprom = session->CheckSmbusWrite(0x50);
  EXPECT_FALSE(eeprom.refusal);
  ASSERT_TRUE(eeprom.warning);
  EXPECT_NE(eeprom.warning->find("SPD"), std::string::npos);
  EXPECT_FALSE(eeprom.needsConfirmation);  // a simulated board asks nothing
  // 0x69 draws no warning.
  EXPECT_FALSE(session->CheckSmbusWrite(0x69).warning);
  std::string why;
  EXPECT_NE(session->SmbusForDiagnostics(why), nullptr);
  const auto mcp61 = Open("XN61-S");
  // On this board diagnostics get no SMBus, and the reason is written to why.
  EXPECT_EQ(mcp61->SmbusForDiagnostics(why), nullptr);
  EXPECT_NE(why.find("not supported"), std::string::npos) << why;
}

// An operation reports its steps and stops when asked; the snapshot follows every change.
TEST_F(SessionTest, OperationsReportProgressAndCanBeStopped) {
  const auto session = Open("XN78-GD");
  ASSERT_NE(session, nullptr);
  const double step = session->Current()->stepMHz;
  ASSERT_GT(step, 0);
  int steps = 0;
  app::Progress p;
  p.onStep = [&](double, double) { ++steps; };
  // The stop is requested once three steps have been reported, so the move ends after exactly
  // three.
  p.cancelled = [&] { return steps >= 3; };
  const app::OperationResult r = session->ApplyFsb(230, p);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.change.outcome, platform::ClockChange::Outcome::kCancelled);
  EXPECT_NE(r.message.find("stopped"), std::string::npos) << r.message;
  EXPECT_EQ(steps, 3);
  // The clock is left where the third step put it, starting from 200: with a step of 2 MHz it
  // reads about 206.
  EXPECT_NEAR(session->Current()->clocks.FsbMHz, 200 + 3 * step, 1.0);
  const app::OperationResult back = session->ReturnToDefault();
  EXPECT_TRUE(back.ok) << back.message;
  // ReturnToDefault brings the clock back to 200 and reports 200 as the safe frequency.
  EXPECT_NEAR(session->Current()->clocks.FsbMHz, 200, 1.0);
  ASSERT_TRUE(session->Current()->safeFreq);
  EXPECT_NEAR(*session->Current()->safeFreq, 200, 1.0);
}

}  // namespace
