// The machine-support clock operations on a simulated board: stepped changes, read-back, the
// safe-clock bookkeeping, the default clock that must not drift with the clock we set, and
// what start-up does with the settings file.
#include <gtest/gtest.h>

#include <sstream>

#include "machine/settings.h"
#include "os/clock.h"
#include "platform/msupport.h"
#include "support/faulty_driver.h"
#include "support/fixtures.h"

namespace {

using platform::ClockChange;
using platform::MSupport;
using Outcome = platform::ClockChange::Outcome;

class ClockOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteText(ini_, testsupport::ReadText(testsupport::SampleIniPath()));
  }

  std::unique_ptr<MSupport> Start(const sim::BoardDef& board = sim::ReferenceBoard()) {
    platform::MSupportOptions o;
    o.settingsPath = ini_;
    o.ui = &ui_;
    o.onSetFsb = [this](double mhz) { trace_ << "SetFsb " << machine::FormatNumber(mhz) << "\n"; };
    const std::string state = dir_.File("state.json");
    testsupport::FaultyDriver** faulty = &faulty_;
    o.openDriver = [&board, state, faulty](std::string&) {
      auto d = std::make_unique<testsupport::FaultyDriver>(
          std::make_unique<sim::SimDriver>(board, state));
      *faulty = d.get();
      return d;
    };
    auto m = std::make_unique<MSupport>(std::move(o));
    EXPECT_EQ(m->State(), MSupport::StartState::kRunning);
    return m;
  }
  sim::Board& BoardOf() { return static_cast<sim::SimDriver&>(faulty_->Inner()).GetBoard(); }
  std::string TakeTrace() { return std::exchange(trace_, std::ostringstream()).str(); }

  testsupport::TempDir dir_;
  std::string ini_ = dir_.File("QXPanel.ini");
  os::CliDispatcher ui_;
  std::ostringstream trace_;
  testsupport::FaultyDriver* faulty_ = nullptr;
};

TEST_F(ClockOpsTest, SetCpuClockStepsAndReadsTheClockBackAfterEachStep) {
  auto m = Start();
  ASSERT_TRUE(m->SetCpuClock(200.0).Reached());
  EXPECT_DOUBLE_EQ(m->Clocks().FsbMHz, 200.0);
  TakeTrace();

  m->ClockStepMHz = 5;
  std::vector<std::pair<double, double>> steps;
  platform::StepHooks hooks;
  hooks.onStep = [&](double asked, double now) { steps.emplace_back(asked, now); };
  const ClockChange up = m->SetCpuClock(212.0, hooks);
  ASSERT_TRUE(up.Reached());
  EXPECT_DOUBLE_EQ(up.reached, 212.0);
  EXPECT_EQ(TakeTrace(), "SetFsb 205\nSetFsb 210\nSetFsb 212\n");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_DOUBLE_EQ(steps[0].second, 205.0);
  EXPECT_DOUBLE_EQ(steps[2].second, 212.0);
  EXPECT_DOUBLE_EQ(m->Clocks().FsbMHz, 212.0);
  EXPECT_DOUBLE_EQ(BoardOf().Cpu().FsbMHz(), BoardOf().ClockChip()->GeneratedFsbMHz());

  // Within one step: a single write. Lowering steps down the same way.
  ASSERT_TRUE(m->SetCpuClock(214.0).Reached());
  EXPECT_EQ(TakeTrace(), "SetFsb 214\n");
  ASSERT_TRUE(m->SetCpuClock(200.0).Reached());
  EXPECT_EQ(TakeTrace(), "SetFsb 209\nSetFsb 204\nSetFsb 200\n");
}

TEST_F(ClockOpsTest, AChangeCanBeStoppedBetweenSteps) {
  auto m = Start();
  m->ClockStepMHz = 5;
  ASSERT_TRUE(m->SetCpuClock(200.0).Reached());
  TakeTrace();
  int steps = 0;
  platform::StepHooks hooks;
  hooks.onStep = [&](double, double) { ++steps; };
  hooks.cancelled = [&] { return steps == 2; };
  const ClockChange c = m->SetCpuClock(250.0, hooks);
  EXPECT_EQ(c.outcome, Outcome::kCancelled);
  EXPECT_NEAR(c.reached, 210.0, 0.2);
  EXPECT_EQ(TakeTrace(), "SetFsb 205\nSetFsb 210\n");
}

TEST_F(ClockOpsTest, EachGuardedChangeWaitsForTheWatchdogFirst) {
  auto m = Start();
  const testsupport::ScopedTimeScale scale(20);
  const double start = os::Clock::NowMs();
  ASSERT_TRUE(m->SetFsbWithWatchdog(340.0, true));
  EXPECT_GE(os::Clock::NowMs() - start, 100.0);
}

// A chip that does not answer: the clock cannot be read, so no step is planned from it and
// nothing is written.
TEST_F(ClockOpsTest, AClockThatCannotBeReadIsNeverStepped) {
  auto m = Start();
  BoardOf().Smbus().Detach(0x69);
  const ClockChange c = m->SetCpuClock(350.0);
  EXPECT_EQ(c.outcome, Outcome::kHardwareError);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(*c.error, hw::Error::kNoAnswer);
  EXPECT_EQ(TakeTrace(), "");
  EXPECT_DOUBLE_EQ(m->Clocks().FsbMHz, 0.0);
}

// Writes that go through but move nothing (a chip that stopped following its registers): the
// change goes on for a few writes, then gives up where the clock is, never loops.
TEST_F(ClockOpsTest, SteppingGivesUpAfterWritesThatMoveNothing) {
  auto m = Start(*sim::FindBoard("XN78-GD"));  // MCP78: the PLL word is one port dword
  ASSERT_NE(m->ClockGen(), nullptr);
  const double before = m->Clocks().FsbMHz;
  faulty_->SwallowWrites(
      [](uint32_t code, std::span<const uint8_t>) { return code == hw::kIoctlWritePortDword; });
  TakeTrace();
  const ClockChange c = m->SetCpuClock(before + 30);
  EXPECT_EQ(c.outcome, Outcome::kStalled);
  EXPECT_DOUBLE_EQ(c.reached, before);
  std::istringstream trace(TakeTrace());
  int writes = 0;
  for (std::string line; std::getline(trace, line);)
    ++writes;
  EXPECT_EQ(writes, 6);
}

TEST_F(ClockOpsTest, RefreshClocksReadsEveryClockForTheCurrentFsb) {
  auto m = Start();
  ASSERT_TRUE(m->SetCpuClock(400.0).Reached());
  m->RefreshClocks();
  const platform::ClockReadings r = m->Clocks();
  EXPECT_DOUBLE_EQ(r.FsbMHz, 400.0);
  EXPECT_DOUBLE_EQ(r.PcieMHz, 100.0);
  EXPECT_DOUBLE_EQ(r.PciMHz, 33.3);
  // P45 strapped for 333 MHz FSB and DDR2-800: the memory clock scales with the FSB.
  EXPECT_NEAR(r.MemClockMHz, 800.0 * 400.0 / 333.0, 1e-9);
  EXPECT_NEAR(m->DefMemClockMHz, 800.0 * 333.33 / 333.0, 1e-9);
}

TEST_F(ClockOpsTest, SafeClockBookkeeping) {
  auto m = Start();
  // A first start records the board's default clock and leaves nothing in progress.
  EXPECT_EQ(m->ReadSetting("Overclock", "HWDefCPUClk"), "333.33");
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "");
  EXPECT_FALSE(m->ReadInWatch());
  EXPECT_DOUBLE_EQ(m->ReadSafeFreq(), 333.33);

  ASSERT_TRUE(m->SetCpuClock(350.0).Reached());
  EXPECT_TRUE(m->SaveSafeFreq());
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "350");
  ASSERT_TRUE(m->SetCpuClock(300.0).Reached());
  EXPECT_TRUE(m->SaveSafeFreq());  // below the default: the default is what is known to run
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "333.33");
  m->StopClockWatchdogs();  // the change's guard ends before the record is set by hand
  EXPECT_TRUE(m->WriteInWatch(true));
  EXPECT_TRUE(m->ReadInWatch());
  m.reset();

  // The same board and processor again: the records stand.
  m = Start();
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "333.33");
  EXPECT_TRUE(m->ReadInWatch());
  m.reset();

  // The file recorded another processor: what was safe before proves nothing now.
  ASSERT_TRUE(machine::Settings(ini_).WriteString("CPU", "ProcessorID", "1_2_3_4"));
  m = Start();
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "");
  EXPECT_FALSE(m->ReadInWatch());
}

// A clock a little below the default that rounds to the same whole megahertz is safe as it
// is (as 199.6 against a default of 200 records 199.6): here 333.1 against 333.33.
TEST_F(ClockOpsTest, ASafeClockJustBelowTheDefaultIsKeptAsItIs) {
  auto m = Start();
  ASSERT_DOUBLE_EQ(m->DefFsbMHz, 333.33);
  ASSERT_TRUE(m->SetCpuClock(333.1).Reached());
  const double now = m->Clocks().FsbMHz;
  ASSERT_LT(now, 333.3);
  ASSERT_GE(now, 332.5);
  EXPECT_TRUE(m->SaveSafeFreq());
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), machine::FormatNumber(now));
}

// With the start-up writes held back, a refused command leaves the settings file as it was;
// committing them makes the same writes.
TEST_F(ClockOpsTest, StartupWritesCanWaitForTheCommand) {
  const std::string before = testsupport::ReadText(ini_);
  platform::MSupportOptions o;
  o.settingsPath = ini_;
  o.deferStartupWrites = true;
  const std::string state = dir_.File("state.json");
  o.openDriver = [state](std::string&) {
    return std::make_unique<sim::SimDriver>(sim::ReferenceBoard(), state);
  };
  {
    MSupport m(o);
    ASSERT_EQ(m.State(), MSupport::StartState::kRunning);
    EXPECT_EQ(testsupport::ReadText(ini_), before);
  }
  EXPECT_EQ(testsupport::ReadText(ini_), before);
  MSupport m(o);
  EXPECT_TRUE(m.CommitStartupWrites());
  EXPECT_EQ(m.ReadSetting("Overclock", "HWDefCPUClk"), "333.33");
  EXPECT_EQ(m.ReadSetting("Overclock", "InWatch"), "0");
}

TEST_F(ClockOpsTest, WithoutAClockGeneratorClockOperationsDoNothing) {
  auto m = Start(*sim::FindBoard("XS655-TX"));
  EXPECT_EQ(m->ClockGen(), nullptr);
  EXPECT_EQ(m->SetCpuClock(250.0).outcome, Outcome::kNoClockGenerator);
  EXPECT_FALSE(m->SetFsbWithWatchdog(250.0, true));
  m->RefreshClocks();
  EXPECT_EQ(m->Clocks().FsbMHz, 0.0);
  EXPECT_EQ(TakeTrace(), "");
  EXPECT_FALSE(m->CanSetMemClock() || m->CanSetPcieClock() || m->CanSetPciClock());
}

// ---- Boards whose PLL is coarser than the step, or reads a floor --------------------------

// Up from the default and back down: the change does not give up where a step's reading did
// not move, and it ends at the default.
TEST_F(ClockOpsTest, ChipsetClocksReturnToTheirDefault) {
  const testsupport::ScopedTimeScale scale(50);
  for (const char* board : {"XN630A-M", "XN570-SLI", "XN73-V", "XN61-S", "XN78-GD", "XN9400-ITX"}) {
    SCOPED_TRACE(board);
    testsupport::WriteText(ini_, testsupport::ReadText(testsupport::SampleIniPath()));
    auto m = Start(*sim::FindBoard(board));
    ASSERT_NE(m->ClockGen(), nullptr);
    const double def = m->DefFsbMHz;
    const ClockChange up = m->SetCpuClock(def + 34);
    ASSERT_TRUE(up.Reached()) << static_cast<int>(up.outcome) << " at " << up.reached;
    const ClockChange back = m->SetCpuClock(def);
    EXPECT_TRUE(back.Reached()) << static_cast<int>(back.outcome) << " at " << back.reached;
    EXPECT_NEAR(back.reached, def, 1.0);
    m.reset();
    const sim::BoardDef* def_ = sim::FindBoard(board);
    sim::ResetBoardState(dir_.File("state.json"), def_->name);
  }
}

// A chipset that arms its own watchdog for a PLL write is stopped with the change's guard once
// the quiet periods have passed: the board does not reset a minute after a change that went
// well.
TEST_F(ClockOpsTest, AChipsetWatchdogArmedByTheWriteIsStoppedAfterIt) {
  for (const char* board : {"XN630A-M", "XN61-S"}) {
    SCOPED_TRACE(board);
    auto m = Start(*sim::FindBoard(board));
    ASSERT_NE(m->ClockGen(), nullptr);
    ASSERT_TRUE(m->ClockGen()->SetFsbArmsWatchdog());
    ASSERT_TRUE(m->SetCpuClock(m->DefFsbMHz + 5).Reached());
    EXPECT_TRUE(m->WaitForQuietPeriods({}, {}));
    EXPECT_FALSE(BoardOf().ClockGenerator()->WatchdogDeadline().has_value());
    os::Clock::Sleep(70000);
    m->RefreshClocks();
    EXPECT_EQ(BoardOf().Resets(), 0);
    m.reset();
    sim::ResetBoardState(dir_.File("state.json"), board);
  }
}

// Chips that name their default by the band of their present clock: after a change, the next
// start still names the board's own default, returning there reaches it, and the records of
// the board stand.
TEST_F(ClockOpsTest, TheDefaultDoesNotDriftWithTheClockWeSet) {
  const struct {
    const char* board;
    double to;
  } kBoards[] = {{"XQ945P-NEO", 260}, {"XC896-ITX", 170}, {"XQ965P-S", 330}, {"XA690-GM", 240},
                 {"XA480-M", 290},    {"XN78-GD", 260},   {"XN630A-M", 240}};
  // The RTM parts run their watchdog around each write: a scale that a busy machine cannot
  // stretch past its count.
  const testsupport::ScopedTimeScale scale(50);
  for (const auto& b : kBoards) {
    SCOPED_TRACE(b.board);
    testsupport::WriteText(ini_, testsupport::ReadText(testsupport::SampleIniPath()));
    sim::ResetBoardState(dir_.File("state.json"), b.board);
    auto m = Start(*sim::FindBoard(b.board));
    ASSERT_NE(m->ClockGen(), nullptr);
    ASSERT_TRUE(m->ClockGen()->DefaultFollowsFsb());
    const double def = m->DefFsbMHz;
    ASSERT_TRUE(m->SetCpuClock(b.to).Reached());
    ASSERT_TRUE(m->SaveSafeFreq());
    const std::string safe = m->ReadSetting("Overclock", "SafeFreq");
    m.reset();

    m = Start(*sim::FindBoard(b.board));
    EXPECT_DOUBLE_EQ(m->DefFsbMHz, def);
    EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), safe);  // no hardware change seen
    ASSERT_TRUE(m->SetCpuClock(m->DefFsbMHz).Reached());
    EXPECT_NEAR(m->Clocks().FsbMHz, def, 1.0);
    m.reset();
  }
}

}  // namespace
