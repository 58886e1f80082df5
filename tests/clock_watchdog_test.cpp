// The clock watchdog threads on simulated boards: who arms, restarts and stops the chip's
// watchdog around a change, what a hang does while it is armed, the continuous heartbeat, and
// the start-up restoration of a safe clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "machine/settings.h"
#include "os/clock.h"
#include "os/thread.h"
#include "platform/msupport.h"
#include "support/faulty_driver.h"
#include "support/fixtures.h"

namespace {

using platform::MSupport;
using Watch = platform::ClockGuard::Watch;
using Kind = platform::Restoration::Kind;

// One catalog board per clock-generator class.
std::vector<const sim::BoardDef*> OneBoardPerClockClass() {
  std::map<std::string, const sim::BoardDef*> byClass;
  for (const sim::BoardDef& b : sim::Catalog()) {
    testsupport::TempDir dir;
    auto m = testsupport::StartMachine(b, dir);
    if (m->ClockGen()) byClass.emplace(m->ClockGen()->ClassName(), &b);
  }
  std::vector<const sim::BoardDef*> out;
  for (const auto& [name, board] : byClass)
    out.push_back(board);
  return out;
}

class ClockWatchdogTest : public ::testing::Test {
 protected:
  // Starts the board; with `heartbeatSection`, that board section asks for the continuous
  // watchdog.
  std::unique_ptr<MSupport> Start(const sim::BoardDef& board,
                                  const std::string& heartbeatSection = "") {
    board_ = &board;
    testsupport::WriteText(ini_, testsupport::ReadText(testsupport::SampleIniPath()));
    if (!heartbeatSection.empty()) {
      EXPECT_TRUE(settings_.WriteString(heartbeatSection, "WDFunction2", "1"));
    }
    platform::MSupportOptions o;
    o.settingsPath = ini_;
    o.onSetFsb = [this](double mhz) {
      const std::lock_guard lock(traceMutex_);
      lastWriteMs_ = os::Clock::NowMs();
      trace_ << machine::FormatNumber(mhz) << " ";
      safeBeforeWrite_.push_back(settings_.ReadString("Overclock", "SafeFreq"));
      if (beforeWrite_) beforeWrite_();
    };
    const std::string state = dir_.File("state.json");
    o.openDriver = [this, &board, state](std::string&) {
      auto d = std::make_unique<testsupport::FaultyDriver>(
          std::make_unique<sim::SimDriver>(board, state));
      faulty_ = d.get();
      return d;
    };
    auto m = std::make_unique<MSupport>(std::move(o));
    EXPECT_EQ(m->State(), MSupport::StartState::kRunning);
    return m;
  }
  sim::SimDriver& Sim() { return static_cast<sim::SimDriver&>(faulty_->Inner()); }
  // The running watchdog that can reset the board: the clock chip's, the chipset's or the
  // Super I/O chip's. Read between two of the program's requests (its threads run).
  std::optional<double> Deadline() {
    return Sim().Inspect([](sim::Board& b) {
      std::optional<double> d;
      if (auto* c = b.ClockGenerator()) d = c->WatchdogDeadline();
      if (auto* s = b.SuperIo(); s && s->WatchdogDeadline())
        d = d ? std::min(*d, *s->WatchdogDeadline()) : *s->WatchdogDeadline();
      return d;
    });
  }
  int Resets() {
    return Sim().Inspect([](sim::Board& b) { return b.Resets(); });
  }
  bool InWatch() { return settings_.ReadBool("Overclock", "InWatch", false); }
  std::string Trace() {
    const std::lock_guard lock(traceMutex_);
    return std::exchange(trace_, std::ostringstream()).str();
  }
  void Forget(std::unique_ptr<MSupport>& m) {
    m.reset();
    sim::ResetBoardState(dir_.File("state.json"), board_->name);
  }

  testsupport::TempDir dir_;
  std::string ini_ = dir_.File("QXPanel.ini");
  machine::Settings settings_{ini_};
  testsupport::FaultyDriver* faulty_ = nullptr;
  const sim::BoardDef* board_ = nullptr;
  std::mutex traceMutex_;
  std::ostringstream trace_;
  std::vector<std::string> safeBeforeWrite_;
  double lastWriteMs_ = 0;             // under traceMutex_
  std::function<void()> beforeWrite_;  // runs just before each guarded write
};

// For every clock family: the change is guarded while it lasts, the chip's watchdog is stopped
// and InWatch cleared once the quiet periods have passed, and the board keeps its new clock
// long after (a chipset whose PLL write arms its own watchdog included).
TEST_F(ClockWatchdogTest, EveryClockFamilyIsGuardedDuringAChangeAndReleasedAfterIt) {
  for (const sim::BoardDef* board : OneBoardPerClockClass()) {
    auto m = Start(*board);
    SCOPED_TRACE(board->name + " " + m->ClockGen()->ClassName());
    const double target = m->DefFsbMHz + 5;
    {
      // Slow enough that a loaded machine runs the thread on time.
      const testsupport::ScopedTimeScale scale(20.0);
      // Seen after each write of the change that read back within its quiet periods (a loaded
      // machine may take longer, and then the guard has rightly ended): the record, the thread
      // and the chip's count.
      const double quietMs = (m->WatchdogTicks - 1.0) * m->WatchdogTickMs;
      int steps = 0, seen = 0, guarded = 0;
      platform::StepHooks hooks;
      hooks.onStep = [&](double, double) {
        ++steps;
        const bool guardedNow = InWatch() && m->Guard()->Guarded() && Deadline().has_value();
        double since = 0;
        {
          const std::lock_guard lock(traceMutex_);
          since = os::Clock::NowMs() - lastWriteMs_;
        }
        if (since >= quietMs) return;
        ++seen;
        guarded += guardedNow;
      };
      ASSERT_TRUE(m->Guard()->Change(target, hooks).Reached());
      EXPECT_GT(steps, 0);
      EXPECT_EQ(guarded, seen);
      EXPECT_TRUE(m->Guard()->WaitQuiet({}, {}));
    }
    EXPECT_FALSE(InWatch());
    EXPECT_FALSE(m->Guard()->Guarded());
    EXPECT_FALSE(Deadline().has_value());
    os::Clock::Sleep(70000);
    m->RefreshClocks();
    EXPECT_EQ(Resets(), 0);
    EXPECT_NEAR(m->Clocks().FsbMHz, target, 1.0);
    Forget(m);
  }
}

// For every clock family: a machine that stops while the watchdog is armed is reset by it
// within the time the thread loaded (40 s at most, the chips' fixed fields less), and not
// within one quiet period.
TEST_F(ClockWatchdogTest, AHangWhileArmedIsResetByTheWatchdog) {
  for (const sim::BoardDef* board : OneBoardPerClockClass()) {
    auto m = Start(*board);
    SCOPED_TRACE(board->name + " " + m->ClockGen()->ClassName());
    {
      const testsupport::ScopedTimeScale scale(20.0);
      ASSERT_TRUE(m->Guard()->Change(m->DefFsbMHz + 5).Reached());
    }
    faulty_->Hang(true);
    const double hungAt = os::Clock::NowMs();
    const std::optional<double> deadline = Deadline();
    ASSERT_TRUE(deadline.has_value());
    EXPECT_LE(*deadline - hungAt, 40000.0 + 1.0);
    EXPECT_GT(*deadline - hungAt, m->WatchdogTickMs);
    os::Clock::Sleep(*deadline - os::Clock::NowMs() + 10);
    EXPECT_EQ(Resets(), 1);
    EXPECT_TRUE(InWatch());  // the next start knows the change hung
    faulty_->Hang(false);
    Forget(m);
  }
}

// Two changes 1 s apart on a chip of 7 x 500 ms periods: the second restarts the count, and the
// watchdog is stopped about 3 s after it; a change after that arms a new thread.
TEST_F(ClockWatchdogTest, EachChangeRestartsTheCount) {
  auto m = Start(*sim::FindBoard("XQ55-GD"));
  ASSERT_EQ(m->WatchdogTicks, 7);
  ASSERT_EQ(m->WatchdogTickMs, 500);
  const testsupport::ScopedTimeScale scale(20.0);
  ASSERT_TRUE(m->Guard()->Write(m->DefFsbMHz + 2, Watch::kCountDown));
  os::Clock::Sleep(1000);
  // The second change restarts the count; its quiet periods count from its write (the tick of
  // the write and six more).
  ASSERT_TRUE(m->Guard()->Write(m->DefFsbMHz + 4, Watch::kCountDown));
  double second = 0;
  {
    const std::lock_guard lock(traceMutex_);
    second = lastWriteMs_;
  }
  // The chip's watchdog stops when the count runs out; the record is cleared after that, with a
  // flush to the disk whose real time this speed would stretch twenty-fold.
  while (Deadline().has_value())
    os::Clock::Sleep(20);
  const double stoppedAt = os::Clock::NowMs();
  while (m->Guard()->Guarded())
    os::Clock::Sleep(20);
  std::printf(
      "watchdog timing: 7 x 500 ms, changes 1 s apart: stopped %.0f ms after the second "
      "write (bound 3000-3500)\n",
      stoppedAt - second);
  EXPECT_GE(stoppedAt - second, 3000.0);
  EXPECT_LT(stoppedAt - second, 3500.0);
  EXPECT_FALSE(Deadline().has_value());
  EXPECT_FALSE(InWatch());
  ASSERT_TRUE(m->Guard()->Write(m->DefFsbMHz + 6, Watch::kCountDown));
  EXPECT_TRUE(m->Guard()->Guarded());
  EXPECT_TRUE(InWatch());
  EXPECT_TRUE(Deadline().has_value());
  m->StopClockWatchdogs();  // the close handler: InWatch cleared, the watchdog stopped
  EXPECT_FALSE(InWatch());
  EXPECT_FALSE(Deadline().has_value());
  Forget(m);
}

// A change's write waits until the running thread has restarted the chip's count: between the
// restart's two halves the chip is off, and a clock written then that hangs the machine would
// find nothing armed. Here the restart is held up (the bus does not answer), and the write must
// wait for it.
TEST_F(ClockWatchdogTest, AChangeIsWrittenOnlyOnceTheChipCountsAfresh) {
  auto m = Start(*sim::FindBoard("XQ55-GD"));
  const testsupport::ScopedTimeScale scale(20.0);
  ASSERT_TRUE(m->Guard()->Write(m->DefFsbMHz + 2, Watch::kCountDown));
  Trace();
  faulty_->Hang(true);
  os::FunctionThread change("change",
                           [&] { EXPECT_TRUE(m->Guard()->Write(m->DefFsbMHz + 4, Watch::kCountDown)); });
  os::Clock::Sleep(500);  // five times the pause before a write
  EXPECT_EQ(Trace(), "");
  faulty_->Hang(false);
  change.Join();
  EXPECT_EQ(Trace(), machine::FormatNumber(m->DefFsbMHz + 4) + " ");
  EXPECT_TRUE(Deadline().has_value());
  m->StopClockWatchdogs();
  Forget(m);
}

// A write that comes late (the program was held up between arming and writing, as a loaded
// machine may hold it) is still guarded when it comes: the quiet periods count from the write.
TEST_F(ClockWatchdogTest, TheGuardHoldsOutForAWriteThatComesLate) {
  auto m = Start(*sim::FindBoard("XQ55-GD"));  // 7 x 500 ms of quiet
  const testsupport::ScopedTimeScale scale(20.0);
  bool guardedAtWrite = false;
  beforeWrite_ = [&] {
    os::Clock::Sleep(5000);
    guardedAtWrite = Deadline().has_value() && InWatch();
  };
  ASSERT_TRUE(m->Guard()->Write(m->DefFsbMHz + 2, Watch::kCountDown));
  const double written = os::Clock::NowMs();
  beforeWrite_ = nullptr;
  EXPECT_TRUE(guardedAtWrite);
  while (m->Guard()->Guarded())
    os::Clock::Sleep(20);
  EXPECT_GE(os::Clock::NowMs() - written, 3000.0);  // the write's tick and six more
  EXPECT_FALSE(InWatch());
  Forget(m);
}

// A chip that does not answer its arming, on any try, refuses the change: nothing is written.
// The record of the change stays while the chip cannot be told to stop either.
TEST_F(ClockWatchdogTest, AChipThatCannotBeArmedRefusesTheChange) {
  auto m = Start(sim::ReferenceBoard());
  const double before = m->Clocks().FsbMHz;
  Trace();
  faulty_->FailEveryRead(true);
  const platform::GuardedWrite w = m->Guard()->Write(before + 10, Watch::kCountDown);
  faulty_->FailEveryRead(false);
  EXPECT_EQ(w.written.error(), hw::Error::kRefused);
  EXPECT_TRUE(w.unguarded);
  EXPECT_EQ(Trace(), "");
  EXPECT_FALSE(Deadline().has_value());
  m->RefreshClocks();
  EXPECT_DOUBLE_EQ(m->Clocks().FsbMHz, before);
  // Once the bus answers again, the change goes through.
  EXPECT_TRUE(m->Guard()->Change(before + 10).Reached());
  m->StopClockWatchdogs();
  Forget(m);
}

// WDFunction2: no per-change thread; the heartbeat re-arms the chip every period, so that the
// chip never runs out between two beats (ICS952906 counts 290 ms steps and would with a 1 s
// time), and a hang is reset within two periods.
TEST_F(ClockWatchdogTest, TheHeartbeatKeepsTheChipArmedBetweenBeats) {
  for (const char* name : {"XC700-ITX", "XQ55-GD", "XN630A-M"}) {
    SCOPED_TRACE(name);
    const sim::BoardDef& board = *sim::FindBoard(name);
    auto m = Start(board);
    const std::string section = m->BoardSection;
    Forget(m);
    m = Start(board, section);
    ASSERT_TRUE(m->UseWatchdog2);
    const testsupport::ScopedTimeScale scale(20.0);
    ASSERT_TRUE(m->Guard()->StartHeartbeat());
    EXPECT_TRUE(InWatch());
    ASSERT_TRUE(m->Guard()->Change(m->DefFsbMHz + 3).Reached());
    const double period = m->WatchdogTicks * m->WatchdogTickMs;
    for (int beat = 0; beat < 12; ++beat) {
      os::Clock::Sleep(period / 2);
      ASSERT_EQ(Resets(), 0);
    }
    // The machine stops; the program's requests wait in the hung driver. (A stop that falls
    // inside a beat, between its stop and start of the chip, is tried again once that beat
    // has armed the chip again: stopping again at once would hold the same beat each time.)
    std::optional<double> armed;
    for (int attempt = 0; attempt < 5 && !armed; ++attempt) {
      faulty_->Hang(true);
      armed = Deadline();
      if (armed) break;
      faulty_->Hang(false);
      const os::Deadline beatDone(period);
      while (!Deadline() && !beatDone.Expired())
        os::Clock::Sleep(1);
    }
    const double hungAt = os::Clock::NowMs();
    ASSERT_TRUE(armed.has_value());
    const double deadline = *armed;
    std::printf(
        "watchdog timing: %s heartbeat every %.0f ms: a hang resets the board %.0f ms "
        "later (bound %.0f-40000)\n",
        name, period, deadline - hungAt, period / 2);
    EXPECT_GT(deadline - hungAt, 0.0);
    EXPECT_GT(deadline - hungAt, period / 2);
    EXPECT_LE(deadline - hungAt, 40000.0 + 1.0);
    os::Clock::Sleep(deadline - os::Clock::NowMs() + 10);
    EXPECT_EQ(Resets(), 1);
    faulty_->Hang(false);
    m->StopClockWatchdogs();
    EXPECT_FALSE(InWatch());
    EXPECT_FALSE(Deadline().has_value());
    Forget(m);
  }
}

// The start-up restoration, on the reference board (Intel host bridge) and an nVidia one.
TEST_F(ClockWatchdogTest, AfterAHangTheClockLandsBelowTheLastSafeClock) {
  auto m = Start(sim::ReferenceBoard());
  const double def = m->DefFsbMHz;
  m->WriteSetting("Overclock", "SafeFreq", machine::FormatNumber(def + 50));
  m->WriteSetting("Overclock", "InWatch", "1");
  Trace();
  const platform::Restoration r = m->Guard()->Restore();
  EXPECT_EQ(r.kind, Kind::kRecovered);
  EXPECT_EQ(Trace(), machine::FormatNumber(def + 47) + " ");  // one armed write
  // The clock the PLL made is the safe one.
  EXPECT_NEAR(r.reached, def + 47, 0.5);
  EXPECT_DOUBLE_EQ(settings_.ReadNumber("Overclock", "SafeFreq").value_or(0), r.reached);
  EXPECT_TRUE(InWatch());  // until the quiet periods have passed
  EXPECT_TRUE(m->Guard()->WaitQuiet({}, {}));
  EXPECT_FALSE(InWatch());
  Forget(m);
}

// A chip that does not answer when its watchdog is to be stopped may still reset the board:
// the record of the change stays for the next start.
TEST_F(ClockWatchdogTest, AWatchdogThatCouldNotBeStoppedKeepsItsRecord) {
  const testsupport::ScopedTimeScale scale(20.0);
  auto m = Start(sim::ReferenceBoard());
  ASSERT_TRUE(m->Guard()->Change(m->DefFsbMHz + 5).Reached());
  faulty_->FailRead(1);  // the stop's read of the watchdog register
  EXPECT_TRUE(m->Guard()->WaitQuiet({}, {}));
  EXPECT_TRUE(InWatch());
  EXPECT_TRUE(Deadline());
  Forget(m);
}

// A run killed during a change (the machine itself ran on): the board still runs the clock of
// the change, which nothing proved, with the chip's watchdog counting.
TEST_F(ClockWatchdogTest, ARunKilledDuringAChangeIsRecoveredDownAndItsWatchdogStopped) {
  const testsupport::ScopedTimeScale scale(20.0);
  auto m = Start(sim::ReferenceBoard());
  const double def = m->DefFsbMHz;
  m->WriteSetting("Overclock", "SafeFreq", machine::FormatNumber(def + 10));
  ASSERT_TRUE(m->Guard()->Change(def + 25).Reached());
  ASSERT_TRUE(m->Guard()->WaitQuiet({}, {}));
  // What the killed run left: the record of its change and the chip's count.
  m->WriteSetting("Overclock", "InWatch", "1");
  ASSERT_TRUE(m->ClockGen()->EnableWatchdog(true));
  ASSERT_TRUE(Deadline());
  const platform::Restoration r = m->Guard()->Recover();
  EXPECT_EQ(r.kind, Kind::kRecovered);
  EXPECT_NEAR(r.reached, def + 7, 0.5);
  EXPECT_DOUBLE_EQ(settings_.ReadNumber("Overclock", "SafeFreq").value_or(0), r.reached);
  EXPECT_TRUE(m->Guard()->WaitQuiet({}, {}));
  EXPECT_FALSE(InWatch());
  EXPECT_FALSE(Deadline());
  EXPECT_EQ(Resets(), 0);

  // Killed once the clock was where the recovery puts it: nothing to change, but the count it
  // left is stopped with the record.
  m->WriteSetting("Overclock", "SafeFreq", machine::FormatNumber(r.reached + 3));
  m->WriteSetting("Overclock", "InWatch", "1");
  ASSERT_TRUE(m->ClockGen()->EnableWatchdog(true));
  EXPECT_EQ(m->Guard()->Recover().kind, Kind::kRecoveryNotNeeded);
  EXPECT_FALSE(InWatch());
  EXPECT_FALSE(Deadline());
  Forget(m);
}

TEST_F(ClockWatchdogTest, OnNvidiaHostBridgesTheRecoveryClimbsFromTheDefault) {
  auto m = Start(*sim::FindBoard("XN630A-M"));
  const double def = m->DefFsbMHz;
  m->WriteSetting("Overclock", "SafeFreq", machine::FormatNumber(def + 50));
  m->WriteSetting("Overclock", "InWatch", "1");
  Trace();
  safeBeforeWrite_.clear();
  EXPECT_EQ(m->Guard()->Restore().kind, Kind::kRecovered);
  std::string expected;
  for (int mhz = 0; mhz <= 45; mhz += 5)
    expected += machine::FormatNumber(def + mhz) + " ";
  const std::string writes = Trace();
  std::printf("watchdog timing: nVidia recovery from a safe clock of %s MHz writes %s\n",
              machine::FormatNumber(def + 50).c_str(), writes.c_str());
  EXPECT_EQ(writes, expected);
  // The clock reached is recorded before each write.
  ASSERT_EQ(safeBeforeWrite_.size(), 10u);
  EXPECT_EQ(safeBeforeWrite_[0], machine::FormatNumber(def));
  EXPECT_EQ(safeBeforeWrite_[9], machine::FormatNumber(def + 40));
  EXPECT_DOUBLE_EQ(settings_.ReadNumber("Overclock", "SafeFreq").value_or(0), def + 45);
  Forget(m);
}

TEST_F(ClockWatchdogTest, ANormalStartAppliesTheLastSafeClockAgain) {
  auto m = Start(sim::ReferenceBoard());
  const double def = m->DefFsbMHz;
  m->WriteSetting("Overclock", "SafeFreq", machine::FormatNumber(def + 30));
  Trace();
  const platform::Restoration r = m->Guard()->Restore();
  EXPECT_EQ(r.kind, Kind::kReapplied);
  const std::string trace = Trace();
  EXPECT_TRUE(trace.ends_with(machine::FormatNumber(def + 30) + " ")) << trace;
  EXPECT_TRUE(InWatch());
  EXPECT_TRUE(m->Guard()->WaitQuiet({}, {}));
  EXPECT_FALSE(InWatch());
  EXPECT_FALSE(Deadline().has_value());
  // Already there: nothing is written, and the guard is taken down at once.
  EXPECT_EQ(m->Guard()->Restore().kind, Kind::kNothing);
  EXPECT_EQ(Trace(), "");
  EXPECT_FALSE(InWatch());
  Forget(m);
}

TEST_F(ClockWatchdogTest, ARecoveryWithTheClockAlreadyLowWritesNothing) {
  auto m = Start(sim::ReferenceBoard());
  const double def = m->DefFsbMHz;
  m->WriteSetting("Overclock", "SafeFreq", machine::FormatNumber(def + 2));
  m->WriteSetting("Overclock", "InWatch", "1");
  Trace();
  EXPECT_EQ(m->Guard()->Restore().kind, Kind::kRecoveryNotNeeded);
  EXPECT_EQ(Trace(), "");
  EXPECT_FALSE(InWatch());
  // The clock it runs is the safe one now (the default, as the PLL makes it).
  EXPECT_DOUBLE_EQ(settings_.ReadNumber("Overclock", "SafeFreq").value_or(0), m->Clocks().FsbMHz);
  EXPECT_NEAR(m->Clocks().FsbMHz, def, 0.5);
  Forget(m);
}

// A change that cannot be recorded is not made: without InWatch the next start could not know
// that it hung.
TEST_F(ClockWatchdogTest, AChangeThatCannotBeRecordedIsNotMade) {
  auto m = Start(sim::ReferenceBoard());
  const double before = m->Clocks().FsbMHz;
  ASSERT_EQ(::chmod(ini_.c_str(), 0444), 0);
  Trace();
  const platform::ClockChange c = m->Guard()->Change(before + 10);
  EXPECT_EQ(c.outcome, platform::ClockChange::Outcome::kUnguarded);
  EXPECT_EQ(Trace(), "");
  m->RefreshClocks();
  EXPECT_DOUBLE_EQ(m->Clocks().FsbMHz, before);
  EXPECT_FALSE(Deadline().has_value());
  ::chmod(ini_.c_str(), 0644);
  Forget(m);
}

}  // namespace
