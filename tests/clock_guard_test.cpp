// The clock guard's rules against a fake chip and records kept in memory: the order of the
// record and the chip's watchdog around a write, the steps of a change and where it stops,
// a change that cannot be guarded, and the start-up restoration.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/identity.h"
#include "platform/clock_guard.h"

namespace {

using platform::ClockChange;
using platform::ClockGuard;
using platform::Restoration;
using Outcome = ClockChange::Outcome;
using Watch = ClockGuard::Watch;

// Everything the chip and the records were asked, in order, as one log both write to.
class Log {
 public:
  void Add(std::string entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }
  // The FSB writes only.
  std::vector<std::string> TakeWrites() {
    std::vector<std::string> writes;
    for (std::string& e : Take())
      if (e.starts_with("fsb ")) writes.push_back(std::move(e));
    return writes;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

std::string Mhz(double mhz) {
  return machine::FormatNumber(mhz);
}

// A clock generator with a PLL that makes any clock and a watchdog that only counts while it
// is enabled. Faults are switched on by the test.
class FakeClock final : public clocks::GuardedClock {
 public:
  FakeClock(Log& log, double fsb) : log_(log), fsb_(fsb) {}

  hw::Result<double> GetFsb() override {
    const std::lock_guard lock(mutex_);
    if (deaf_) return hw::Error::kNoAnswer;
    return fsb_;
  }
  hw::Status SetFsb(double mhz) override {
    const std::lock_guard lock(mutex_);
    if (deaf_) return hw::Error::kNoAnswer;
    log_.Add("fsb " + Mhz(mhz));
    if (!stuck_) fsb_ = mhz;
    return {};
  }
  hw::Status SetWatchdogTime(int seconds) override {
    const std::lock_guard lock(mutex_);
    if (deaf_) return hw::Error::kNoAnswer;
    log_.Add("watchdog time " + std::to_string(seconds));
    return {};
  }
  hw::Status EnableWatchdog(bool on) override {
    const std::lock_guard lock(mutex_);
    if (deaf_) return hw::Error::kNoAnswer;
    if (on != counting_) log_.Add(on ? "watchdog on" : "watchdog off");
    counting_ = on;
    return {};
  }

  bool Counting() {
    const std::lock_guard lock(mutex_);
    return counting_;
  }
  // The chip answers nothing.
  void SetDeaf(bool deaf) {
    const std::lock_guard lock(mutex_);
    deaf_ = deaf;
  }
  // Writes go through but the PLL does not follow them.
  void SetStuck(bool stuck) {
    const std::lock_guard lock(mutex_);
    stuck_ = stuck;
  }
  // The chip's watchdog counting when the program starts, as a dead run left it.
  void LeaveCounting() {
    const std::lock_guard lock(mutex_);
    counting_ = true;
  }

 private:
  Log& log_;
  std::mutex mutex_;
  double fsb_;
  bool counting_ = false;
  bool deaf_ = false;
  bool stuck_ = false;
};

class MemoryRecords final : public platform::ClockRecords {
 public:
  explicit MemoryRecords(Log& log) : log_(log) {}

  bool InWatch() const override {
    const std::lock_guard lock(mutex_);
    return inWatch_;
  }
  bool SetInWatch(bool on) override {
    const std::lock_guard lock(mutex_);
    if (readOnly_) return false;
    log_.Add(on ? "record 1" : "record 0");
    inWatch_ = on;
    return true;
  }
  std::optional<double> SafeFreq() const override {
    const std::lock_guard lock(mutex_);
    return safe_;
  }
  bool SetSafeFreq(double mhz) override {
    const std::lock_guard lock(mutex_);
    if (readOnly_) return false;
    log_.Add("safe " + Mhz(mhz));
    safe_ = mhz;
    return true;
  }
  bool SetLastSet(double mhz) override {
    const std::lock_guard lock(mutex_);
    if (readOnly_) return false;
    lastSet_ = mhz;
    return true;
  }

  std::optional<double> LastSet() const {
    const std::lock_guard lock(mutex_);
    return lastSet_;
  }
  // What a dead run left, or a file that cannot be written.
  void Preset(bool inWatch, std::optional<double> safe) {
    const std::lock_guard lock(mutex_);
    inWatch_ = inWatch;
    safe_ = safe;
  }
  void SetReadOnly(bool readOnly) {
    const std::lock_guard lock(mutex_);
    readOnly_ = readOnly;
  }

 private:
  Log& log_;
  mutable std::mutex mutex_;
  bool inWatch_ = false;
  std::optional<double> safe_;
  std::optional<double> lastSet_;
  bool readOnly_ = false;
};

constexpr double kDefaultMHz = 200.0;

class ClockGuardTest : public ::testing::Test {
 protected:
  ClockGuard& Guard(double startMHz = kDefaultMHz, bool rampFromDefault = false) {
    chip_.emplace(log_, startMHz);
    platform::ClockGuardOptions o;
    o.defaultFsb = kDefaultMHz;
    o.range = {kDefaultMHz, kDefaultMHz + 200};
    o.stepMHz = 5;
    o.watchdogTicks = 4;
    o.watchdogTickMs = 1000;
    o.rampFromDefault = rampFromDefault;
    guard_.emplace(*chip_, records_, std::move(o));
    return *guard_;
  }

  Log log_;
  MemoryRecords records_{log_};
  std::optional<FakeClock> chip_;
  std::optional<ClockGuard> guard_;
};

// The record of a change comes before the chip is armed, the write after; once the quiet
// ticks have passed the chip stops before the record goes. A run that dies at any point leaves
// the record of a change, never a counting chip without one.
TEST_F(ClockGuardTest, TheRecordAndTheWatchdogFrameEveryWrite) {
  ClockGuard& g = Guard();
  ASSERT_TRUE(g.Write(205, Watch::kCountDown));
  EXPECT_TRUE(g.Guarded());
  EXPECT_TRUE(records_.InWatch());
  EXPECT_TRUE(chip_->Counting());
  ASSERT_TRUE(g.WaitQuiet({}, {}));
  EXPECT_FALSE(chip_->Counting());
  EXPECT_FALSE(records_.InWatch());
  const std::vector<std::string> expected = {"record 1",  "watchdog time 40", "watchdog on",
                                             "fsb 205",   "watchdog off",     "record 0"};
  EXPECT_EQ(log_.Take(), expected);
}

// Up and down in steps of the board's size from the clock it reads; a change within one step
// is one write; a cancel stops between steps. Each step is read back, and the clock the change
// ended at is recorded.
TEST_F(ClockGuardTest, AChangeStepsFromTheClockItReadsAndCanBeStoppedBetweenSteps) {
  ClockGuard& g = Guard();
  std::vector<std::pair<double, double>> steps;
  platform::StepHooks hooks;
  hooks.onStep = [&](double asked, double now) { steps.emplace_back(asked, now); };
  const ClockChange up = g.Change(212, hooks);
  EXPECT_TRUE(up.Reached());
  EXPECT_EQ(up.reached, 212);
  EXPECT_EQ(log_.TakeWrites(), (std::vector<std::string>{"fsb 205", "fsb 210", "fsb 212"}));
  EXPECT_EQ(steps, (std::vector<std::pair<double, double>>{{205, 205}, {210, 210}, {212, 212}}));
  EXPECT_EQ(records_.LastSet(), 212);

  EXPECT_TRUE(g.Change(214).Reached());
  EXPECT_EQ(log_.TakeWrites(), (std::vector<std::string>{"fsb 214"}));
  EXPECT_TRUE(g.Change(200).Reached());
  EXPECT_EQ(log_.TakeWrites(), (std::vector<std::string>{"fsb 209", "fsb 204", "fsb 200"}));

  int made = 0;
  hooks.onStep = [&](double, double) { ++made; };
  hooks.cancelled = [&] { return made == 2; };
  const ClockChange stopped = g.Change(250, hooks);
  EXPECT_EQ(stopped.outcome, Outcome::kCancelled);
  EXPECT_EQ(stopped.reached, 210);
  EXPECT_EQ(log_.TakeWrites(), (std::vector<std::string>{"fsb 205", "fsb 210"}));
  g.Stop();
}

// What stops a change short, and what it writes on the way: a chip that answers nothing is
// never written; a PLL that does not follow is given a few writes, then left where it is; a
// clock that is not a clock is refused.
TEST_F(ClockGuardTest, AChangeStopsWhereTheChipStopsFollowing) {
  ClockGuard& g = Guard();
  chip_->SetDeaf(true);
  ClockChange c = g.Change(220);
  EXPECT_EQ(c.outcome, Outcome::kHardwareError);
  EXPECT_EQ(c.error, hw::Error::kNoAnswer);
  chip_->SetDeaf(false);
  EXPECT_TRUE(log_.TakeWrites().empty());

  chip_->SetStuck(true);
  c = g.Change(260);
  EXPECT_EQ(c.outcome, Outcome::kStalled);
  EXPECT_EQ(c.reached, kDefaultMHz);
  EXPECT_EQ(log_.TakeWrites().size(), 6u);
  chip_->SetStuck(false);

  for (const double bad : {0.0, -5.0, std::nan(""), HUGE_VAL}) {
    EXPECT_EQ(g.Change(bad).outcome, Outcome::kRefused) << bad;
  }
  EXPECT_TRUE(log_.TakeWrites().empty());
  g.Stop();
}

// Without its record (a settings file that cannot be written) or with a chip whose watchdog
// cannot be armed, a change is not written at all.
TEST_F(ClockGuardTest, AChangeThatCannotBeGuardedIsNotWritten) {
  ClockGuard& g = Guard();
  records_.SetReadOnly(true);
  const platform::GuardedWrite w = g.Write(205, Watch::kCountDown);
  EXPECT_FALSE(w);
  EXPECT_TRUE(w.unguarded);
  EXPECT_EQ(g.Change(220).outcome, Outcome::kUnguarded);
  records_.SetReadOnly(false);
  EXPECT_TRUE(log_.TakeWrites().empty());
  EXPECT_FALSE(chip_->Counting());
  g.Stop();
}

// A normal start applies the last safe clock again in steps, under the record of a change; a
// start at that clock writes nothing and leaves no record.
TEST_F(ClockGuardTest, ANormalStartAppliesTheSafeClockAgainInSteps) {
  ClockGuard& g = Guard();
  records_.Preset(false, 216);
  const Restoration r = g.Restore();
  EXPECT_EQ(r.kind, Restoration::Kind::kReapplied);
  EXPECT_EQ(r.reached, 216);
  EXPECT_EQ(log_.TakeWrites(),
            (std::vector<std::string>{"fsb 205", "fsb 210", "fsb 215", "fsb 216"}));
  ASSERT_TRUE(g.WaitQuiet({}, {}));
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"watchdog off", "record 0"}));

  EXPECT_EQ(g.Restore().kind, Restoration::Kind::kNothing);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"record 1", "record 0"}));
  g.Stop();
}

// After a run that ended during a change, the clock lands 3 MHz below the last safe clock
// and that becomes the safe clock: from a board reset to its default in one write, or, for a
// chipset PLL, from the default in 5 MHz steps, each recorded as safe before the next; from a
// board still at the clock of the change, down in steps; from a clock low enough, nothing.
// Each ends with the chip's watchdog stopped and the record cleared.
TEST_F(ClockGuardTest, AfterAChangeThatNeverEndedTheClockLandsBelowTheSafeClock) {
  const struct {
    const char* what;
    double start;
    bool ramp;
    Restoration::Kind kind;
    std::vector<std::string> writes;  // "safe" entries show when the safe clock was recorded
    double safeAfter;
  } cases[] = {
      {"reset", kDefaultMHz, false, Restoration::Kind::kRecovered, {"fsb 217"}, 217},
      {"reset, chipset PLL",
       kDefaultMHz,
       true,
       Restoration::Kind::kRecovered,
       {"safe 200", "fsb 200", "safe 200", "fsb 205", "safe 205", "fsb 210", "safe 210",
        "fsb 215"},
       215},
      {"not reset", 230, false, Restoration::Kind::kRecovered, {"fsb 225", "fsb 220", "fsb 217"},
       217},
      {"low already", 218, false, Restoration::Kind::kRecoveryNotNeeded, {}, 218},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    records_.Preset(true, 220);
    ClockGuard& g = Guard(c.start, c.ramp);
    chip_->LeaveCounting();
    const Restoration r = g.Restore();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.safeFreq, 220);
    EXPECT_EQ(r.reached, c.safeAfter);
    ASSERT_TRUE(g.WaitQuiet({}, {}));
    std::vector<std::string> writes;
    for (std::string& e : log_.Take())
      if (e.starts_with("fsb ") || e.starts_with("safe ")) writes.push_back(std::move(e));
    // The last entry is the safe clock the recovery ends with.
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "safe " + Mhz(c.safeAfter));
    writes.pop_back();
    EXPECT_EQ(writes, c.writes);
    EXPECT_FALSE(chip_->Counting());
    EXPECT_FALSE(records_.InWatch());
    g.Stop();
  }
}

// A recorded safe clock outside the board's range (a corrupt or planted file) is ignored and
// said to be: the default stands in, with or without a change left in progress, and nothing is
// written to the chip.
TEST_F(ClockGuardTest, ASafeClockOutsideTheRangeIsIgnored) {
  for (const double recorded : {9999.0, 1e308, -5.0, 150.0, std::nan("")}) {
    for (const bool inWatch : {false, true}) {
      SCOPED_TRACE(std::to_string(recorded) + (inWatch ? " after a change" : ""));
      records_.Preset(inWatch, recorded);
      ClockGuard& g = Guard();
      const Restoration r = g.Restore();
      ASSERT_TRUE(r.ignoredSafeFreq.has_value());
      EXPECT_TRUE(std::isnan(recorded) ? std::isnan(*r.ignoredSafeFreq)
                                       : *r.ignoredSafeFreq == recorded);
      EXPECT_EQ(r.safeFreq, kDefaultMHz);
      EXPECT_EQ(g.SafeFreq(), kDefaultMHz);
      EXPECT_TRUE(log_.TakeWrites().empty());
      EXPECT_FALSE(records_.InWatch());
      g.Stop();
    }
  }
  // Within the range (a clock just below the default that rounds to it included): taken.
  for (const double recorded : {199.6, 250.0, 400.0}) {
    records_.Preset(false, recorded);
    EXPECT_EQ(Guard().SafeFreq(), recorded);
    EXPECT_FALSE(guard_->IgnoredSafeFreq());
  }
}

}  // namespace
