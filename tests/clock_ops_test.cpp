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
using Watch = platform::ClockGuard::Watch;

class ClockOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteText(ini_, testsupport::ReadText(testsupport::SampleIniPath()));
  }

  std::unique_ptr<MSupport> Start(const sim::BoardDef& board = sim::ReferenceBoard()) {
    platform::MSupportOptions o;
    o.settingsPath = ini_;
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
  std::ostringstream trace_;
  testsupport::FaultyDriver* faulty_ = nullptr;
};

// A change through the guard reaches its clock on the simulated board: what the chip class
// reads back is what the board's generator makes and what its processor runs. (The steps of a
// change are the guard's own test's.)
TEST_F(ClockOpsTest, AChangeReadsBackWhatTheBoardMakes) {
  auto m = Start();
  for (const double mhz : {200.0, 212.0, 214.0, 200.0}) {
    std::vector<std::pair<double, double>> steps;
    platform::StepHooks hooks;
    hooks.onStep = [&](double asked, double now) { steps.emplace_back(asked, now); };
    const ClockChange c = m->Guard()->Change(mhz, hooks);
    ASSERT_TRUE(c.Reached()) << mhz;
    EXPECT_DOUBLE_EQ(c.reached, mhz);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::make_pair(mhz, mhz));
    EXPECT_DOUBLE_EQ(m->Clocks().FsbMHz, mhz);
    EXPECT_DOUBLE_EQ(BoardOf().Cpu().FsbMHz(), BoardOf().ClockChip()->GeneratedFsbMHz());
    EXPECT_NEAR(BoardOf().ClockChip()->GeneratedFsbMHz(), mhz, 0.01);  // the PLL's nearest
  }
}

TEST_F(ClockOpsTest, EachGuardedChangeWaitsForTheWatchdogFirst) {
  auto m = Start();
  const testsupport::ScopedTimeScale scale(20);
  const double start = os::Clock::NowMs();
  ASSERT_TRUE(m->Guard()->Write(340.0, Watch::kCountDown));
  EXPECT_GE(os::Clock::NowMs() - start, 100.0);
}

// A chip that does not answer: the clock cannot be read, so no step is planned from it and
// nothing is written.
TEST_F(ClockOpsTest, AClockThatCannotBeReadIsNeverStepped) {
  auto m = Start();
  BoardOf().Smbus().Detach(0x69);
  const ClockChange c = m->Guard()->Change(350.0);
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
  const ClockChange c = m->Guard()->Change(before + 30);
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
  ASSERT_TRUE(m->Guard()->Change(400.0).Reached());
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
  EXPECT_FALSE(m->Guard()->RecoveryPending());
  EXPECT_DOUBLE_EQ(m->Guard()->SafeFreq(), 333.33);

  ASSERT_TRUE(m->Guard()->Change(350.0).Reached());
  EXPECT_TRUE(m->Guard()->SaveSafeFreq());
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "350");
  ASSERT_TRUE(m->Guard()->Change(300.0).Reached());
  EXPECT_TRUE(m->Guard()->SaveSafeFreq());  // below the default: the default is what is known to run
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "333.33");
  m->StopClockWatchdogs();  // the change's guard ends before the record is set by hand
  EXPECT_TRUE(m->WriteSetting(machine::kOverclockSection, machine::kInWatchKey, "1"));
  EXPECT_TRUE(m->Guard()->RecoveryPending());
  m.reset();

  // The same board and processor again: the records stand.
  m = Start();
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "333.33");
  EXPECT_TRUE(m->Guard()->RecoveryPending());
  m.reset();

  // The file recorded another processor: what was safe before proves nothing now.
  ASSERT_TRUE(machine::Settings(ini_).WriteString("CPU", "ProcessorID", "1_2_3_4"));
  m = Start();
  EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), "");
  EXPECT_FALSE(m->Guard()->RecoveryPending());
}

// A clock a little below the default that rounds to the same whole megahertz is safe as it
// is (as 199.6 against a default of 200 records 199.6): here 333.1 against 333.33.
TEST_F(ClockOpsTest, ASafeClockJustBelowTheDefaultIsKeptAsItIs) {
  auto m = Start();
  ASSERT_DOUBLE_EQ(m->DefFsbMHz, 333.33);
  ASSERT_TRUE(m->Guard()->Change(333.1).Reached());
  const double now = m->Clocks().FsbMHz;
  ASSERT_LT(now, 333.3);
  ASSERT_GE(now, 332.5);
  EXPECT_TRUE(m->Guard()->SaveSafeFreq());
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
  EXPECT_EQ(m->Guard(), nullptr);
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
    const ClockChange up = m->Guard()->Change(def + 34);
    ASSERT_TRUE(up.Reached()) << static_cast<int>(up.outcome) << " at " << up.reached;
    const ClockChange back = m->Guard()->Change(def);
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
    ASSERT_TRUE(m->Guard()->Change(m->DefFsbMHz + 5).Reached());
    EXPECT_TRUE(m->Guard()->WaitQuiet({}, {}));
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
    ASSERT_TRUE(m->Guard()->Change(b.to).Reached());
    ASSERT_TRUE(m->Guard()->SaveSafeFreq());
    const std::string safe = m->ReadSetting("Overclock", "SafeFreq");
    m.reset();

    m = Start(*sim::FindBoard(b.board));
    EXPECT_DOUBLE_EQ(m->DefFsbMHz, def);
    EXPECT_EQ(m->ReadSetting("Overclock", "SafeFreq"), safe);  // no hardware change seen
    ASSERT_TRUE(m->Guard()->Change(m->DefFsbMHz).Reached());
    EXPECT_NEAR(m->Clocks().FsbMHz, def, 1.0);
    m.reset();
  }
}

}  // namespace
