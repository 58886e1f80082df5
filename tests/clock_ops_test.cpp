// The machine-support clock operations on a simulated board: stepped changes, read-back, the
// safe-clock bookkeeping and what start-up does with the settings file.
#include <gtest/gtest.h>

#include <sstream>

#include "os/clock.h"
#include "platform/msupport.h"
#include "machine/settings.h"
#include "support/fixtures.h"

namespace {

using platform::MSupport;

class ClockOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteText(ini_, testsupport::ReadText(testsupport::SampleIniPath()));
  }

  std::unique_ptr<MSupport> Start(const sim::BoardDef& board = sim::ReferenceBoard()) {
    platform::MSupportOptions o;
    o.settingsPath = ini_;
    o.ui = &ui_;
    o.trace = &trace_;
    const std::string state = dir_.File("state.json");
    o.openDriver = [&board, state](std::string&) {
      return std::make_unique<sim::SimDriver>(board, state);
    };
    auto m = std::make_unique<MSupport>(std::move(o));
    EXPECT_EQ(m->State(), MSupport::StartState::kRunning);
    return m;
  }
  static sim::Board& BoardOf(MSupport& m) {
    return static_cast<sim::SimDriver*>(m.Driver())->GetBoard();
  }
  std::string TakeTrace() { return std::exchange(trace_, std::ostringstream()).str(); }

  testsupport::TempDir dir_;
  std::string ini_ = dir_.File("QXPanel.ini");
  os::CliDispatcher ui_;
  std::ostringstream trace_;
};

TEST_F(ClockOpsTest, SetCpuClockStepsAndReadsTheClockBackAfterEachStep) {
  auto m = Start();
  ASSERT_TRUE(m->SetCpuClock(200.0));
  EXPECT_DOUBLE_EQ(m->FsbMHz, 200.0);
  TakeTrace();

  m->ClockStepMHz = 5;
  std::vector<std::pair<double, double>> steps;
  ASSERT_TRUE(
      m->SetCpuClock(212.0, [&](double asked, double now) { steps.emplace_back(asked, now); }));
  EXPECT_EQ(TakeTrace(), "SetFsb 205\nSetFsb 210\nSetFsb 212\n");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_DOUBLE_EQ(steps[0].second, 205.0);
  EXPECT_DOUBLE_EQ(steps[2].second, 212.0);
  EXPECT_DOUBLE_EQ(m->FsbMHz, 212.0);
  EXPECT_DOUBLE_EQ(BoardOf(*m).Cpu().FsbMHz(), BoardOf(*m).ClockChip()->GeneratedFsbMHz());

  // Within one step: a single write. Lowering steps down the same way.
  ASSERT_TRUE(m->SetCpuClock(214.0));
  EXPECT_EQ(TakeTrace(), "SetFsb 214\n");
  ASSERT_TRUE(m->SetCpuClock(200.0));
  EXPECT_EQ(TakeTrace(), "SetFsb 209\nSetFsb 204\nSetFsb 200\n");
}

TEST_F(ClockOpsTest, EachGuardedChangeWaitsForTheWatchdogFirst) {
  auto m = Start();
  const testsupport::ScopedTimeScale scale(20);
  const double start = os::Clock::NowMs();
  ASSERT_TRUE(m->SetFsbWithWatchdog(340.0, true));
  EXPECT_GE(os::Clock::NowMs() - start, 100.0);
}

TEST_F(ClockOpsTest, SteppingStopsWhenTheClockDoesNotMove) {
  auto m = Start();
  // The chip stops answering: every read gives 0 and no step can move the clock.
  BoardOf(*m).Smbus().Detach(0x69);
  m->ClockStepMHz = 5;
  EXPECT_FALSE(m->SetCpuClock(350.0));
  EXPECT_EQ(TakeTrace(), "SetFsb 338.3\n");  // one step, then nothing moved
  EXPECT_DOUBLE_EQ(m->FsbMHz, 0.0);
}

TEST_F(ClockOpsTest, RefreshClocksReadsEveryClockForTheCurrentFsb) {
  auto m = Start();
  ASSERT_TRUE(m->SetCpuClock(400.0));
  m->RefreshClocks();
  EXPECT_DOUBLE_EQ(m->FsbMHz, 400.0);
  EXPECT_DOUBLE_EQ(m->PcieMHz, 100.0);
  EXPECT_DOUBLE_EQ(m->PciMHz, 33.3);
  // P45 strapped for 333 MHz FSB and DDR2-800: the memory clock scales with the FSB.
  EXPECT_NEAR(m->MemClockMHz, 800.0 * 400.0 / 333.0, 1e-9);
  EXPECT_NEAR(m->DefMemClockMHz, 800.0 * 333.33 / 333.0, 1e-9);
}

TEST_F(ClockOpsTest, SafeClockBookkeeping) {
  auto m = Start();
  // A first start records the board's default clock and leaves nothing in progress.
  EXPECT_EQ(m->ReadSetting("Overclock", "HWDefCPUClk"), "333.33");
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "");
  EXPECT_FALSE(m->ReadInWatch());
  EXPECT_DOUBLE_EQ(m->ReadSafeFreq(), 333.33);

  ASSERT_TRUE(m->SetCpuClock(350.0));
  m->SaveSafeFreq();
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "350");
  ASSERT_TRUE(m->SetCpuClock(300.0));
  m->SaveSafeFreq();  // below the default: the default is what is known to run
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "333.33");
  m->WriteInWatch(true);
  EXPECT_TRUE(m->ReadInWatch());
  m.reset();

  // The same board and processor again: the records stand.
  m = Start();
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "333.33");
  EXPECT_TRUE(m->ReadInWatch());
  m.reset();

  // The file recorded another processor: what was safe before proves nothing now.
  machine::Settings(ini_).WriteString("CPU", "ProcessorID", "1_2_3_4");
  m = Start();
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "");
  EXPECT_FALSE(m->ReadInWatch());
}

TEST_F(ClockOpsTest, WithoutAClockGeneratorClockOperationsDoNothing) {
  auto m = Start(*sim::FindBoard("XS655-TX"));
  EXPECT_EQ(m->ClockGen(), nullptr);
  EXPECT_FALSE(m->SetCpuClock(250.0));
  EXPECT_FALSE(m->SetFsbWithWatchdog(250.0, true));
  m->RefreshClocks();
  EXPECT_EQ(m->FsbMHz, 0.0);
  EXPECT_EQ(TakeTrace(), "");
  EXPECT_FALSE(m->CanSetMemClock() || m->CanSetPcieClock() || m->CanSetPciClock());
}

}  // namespace
