// The clock guard: the one place that knows how a clock change is made safely.
//
// Every write of the FSB goes through it. Before a write it records the change in progress
// (InWatch) and arms the clock generator's hardware watchdog, through the per-change watchdog
// thread or the board's continuous heartbeat; after the write the watchdog counts quiet periods
// and, once they have passed, stops the chip and clears the record. A program that hangs
// restarts nothing, and the chip resets the board; the next start finds the record and brings
// the clock back below the last clock that passed its test (SafeFreq).
//
// The guard owns both watchdog threads, the records, the guarded write, the stepped change,
// the wait for the quiet periods and the start-up recovery. It knows the chip and the records
// only through two small interfaces, so that its rules are tested against a fake chip.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "clock/guarded_clock.h"
#include "hw/result.h"
#include "os/sync.h"
#include "platform/clock_watchdog.h"

namespace platform {

// What the guard keeps across runs, so that the next start knows how this one ended.
class ClockRecords {
 public:
  virtual ~ClockRecords() = default;
  // A change in progress: set before the chip's watchdog is armed, cleared once it is stopped.
  virtual bool InWatch() const = 0;
  virtual bool SetInWatch(bool on) = 0;
  // The last clock that passed its test; nothing when none is recorded.
  virtual std::optional<double> SafeFreq() const = 0;
  virtual bool SetSafeFreq(double mhz) = 0;
  // The clock a change of this program ended at, so that the next start can tell a clock it
  // set from the one the board came up with.
  virtual bool SetLastSet(double mhz) = 0;
};

// The range an FSB may take on a board: from its default clock to the slider's top.
struct FsbRange {
  double min = 0, max = 0;
};

// The board's side of the rules.
struct ClockGuardOptions {
  // The board's own clock: the safe clock when none is recorded, and the floor of a recovery.
  double defaultFsb = 0;
  // The clocks a recorded safe clock may name; one outside it is corrupt, and ignored.
  FsbRange range;
  // The largest step of a stepped change.
  int32_t stepMHz = 5;
  // The watchdog's tick and the quiet ticks after a change.
  int32_t watchdogTicks = 1;
  int32_t watchdogTickMs = 1000;
  // The board's continuous heartbeat guards every clock instead of a per-change count.
  bool heartbeat = false;
  // The chipset's PLL (nVidia host bridges) is brought back after a reset from the default in
  // small steps, each recorded as safe before the next.
  bool rampFromDefault = false;
  // Each FSB target, just before it is written.
  std::function<void(double mhz)> onWrite;
  // Each FSB reading (0 when it could not be read).
  std::function<void(double mhz)> onReading;
};

// How a stepped clock change reports and can be stopped.
struct StepHooks {
  // After each step: the clock asked for and the one read back (0 when it could not be read).
  std::function<void(double requested, double reached)> onStep;
  // Asked before each step; true stops the change where it is.
  std::function<bool()> cancelled;
};

// What a stepped clock change came to.
struct ClockChange {
  enum class Outcome {
    kReached,        // the clock reads the target
    kRefused,        // the chip cannot make a step's clock; it stays where it is
    kStalled,        // writes went through but the clock stopped moving
    kHardwareError,  // the chip did not answer or could not be reached
    kUnguarded,      // the watchdog could not be armed or the change not recorded: no write
    kCancelled,      // stopped on request
    kNoClockGenerator,
  };
  Outcome outcome = Outcome::kNoClockGenerator;
  double reached = 0.0;            // the clock read back at the end (0: unknown)
  std::optional<hw::Error> error;  // with kRefused and kHardwareError
  bool Reached() const { return outcome == Outcome::kReached; }
};

// What one guarded write came to.
struct GuardedWrite {
  hw::Status written;      // the chip's answer; kRefused, with nothing written, when unguarded
  bool unguarded = false;  // the watchdog could not be armed or the change not recorded
  explicit operator bool() const { return static_cast<bool>(written); }
};

// What the start-up restoration of the clock came to.
struct Restoration {
  enum class Kind {
    kNothing,            // nothing to do
    kRecovered,          // the last run ended during a change: the clock was lowered
    kRecoveryNotNeeded,  // the last run ended during a change, but the clock is low already
    kReapplied,          // the last safe clock was applied again
    kFailed,             // a change of clock failed; `change` says how
  };
  Kind kind = Kind::kNothing;
  double safeFreq = 0;  // the safe clock it went by
  double reached = 0;   // the clock at the end
  ClockChange change;
  // A recorded safe clock outside the board's range, which was ignored (the default stood in).
  std::optional<double> ignoredSafeFreq;
};

class ClockGuard {
 public:
  // After a write, the watchdog either counts its quiet ticks down and ends by itself, or holds
  // the chip armed until a later write counts down or the watch is ended (a test at a new
  // clock holds it for as long as the test runs).
  enum class Watch { kCountDown, kHold };

  ClockGuard(clocks::GuardedClock& chip, ClockRecords& records, ClockGuardOptions options);
  // Stops both threads: the chip's watchdog is stopped and the record cleared.
  ~ClockGuard();
  ClockGuard(const ClockGuard&) = delete;
  ClockGuard& operator=(const ClockGuard&) = delete;

  // ---- Writes and changes.

  // Arms the watchdog (the per-change count, or the heartbeat) and waits 100 ms for it to take
  // hold, then programs the FSB. Nothing is written when the watchdog could not be armed or
  // the change not recorded.
  GuardedWrite Write(double mhz, Watch watch);
  // Moves the FSB to `mhz` in steps of at most the board's step from the clock it reads now. A
  // step whose reading did not move (a PLL coarser than the step, a reading held at a floor)
  // does not end the change: it goes on toward the target, and stops only after a few writes
  // in a row that moved nothing, on a refused write, or on a chip that does not answer.
  ClockChange Change(double mhz, const StepHooks& hooks = {});
  // Reads the FSB (and reports the reading).
  hw::Result<double> ReadFsb();
  // Runs `read` while no change is in progress, so that it reads one clock, not one half-way.
  void WhileNoChange(const std::function<void()>& read);

  // ---- The watchdog threads.

  // Starts the board's heartbeat when it has one and it is not running; false when it could
  // not record its start or arm the chip.
  bool StartHeartbeat();
  // Whether a watchdog thread guards the clock now (a per-change count runs, or the heartbeat).
  bool Guarded() const;
  // Scaled milliseconds until the quiet periods after the last change have passed; 0 when no
  // count runs.
  double QuietLeftMs() const;
  // Waits until the per-change watchdog has ended by itself, calling `onWait` with the time
  // left about every tick; stops waiting when `cancelled` says so. True when it ended.
  bool WaitQuiet(const std::function<void(double leftMs)>& onWait,
                 const std::function<bool()>& cancelled);
  // Ends the per-change watchdog now, count or not (a test that held the clock under it is
  // over): the chip's watchdog stops and the record is cleared. The heartbeat runs on.
  void EndWatch();
  // Stops both threads, as when the program closes.
  void Stop();

  // ---- The records.

  // Whether the last run ended during a change.
  bool RecoveryPending() const { return records_.InWatch(); }
  // The last safe clock, or the default when none is recorded or the record lies outside the
  // board's range (a clock no change of this program could have made: corrupt, or planted).
  double SafeFreq() const;
  // The recorded safe clock when it lies outside the board's range; nothing otherwise.
  std::optional<double> IgnoredSafeFreq() const;
  // Records the clock as last read as the safe one; the default instead when the clock is
  // below it (compared in whole megahertz).
  bool SaveSafeFreq();

  // ---- Start-up.

  // After a run that ended during a change: the clock goes 3 MHz below the last safe clock
  // (never below the default) and that becomes the safe clock. Nothing when no change was in
  // progress.
  Restoration Recover(const StepHooks& hooks = {});
  // The whole start-up sequence: Recover after a run that ended during a change, else the last
  // safe clock applied again under the record of a change.
  Restoration Restore(const StepHooks& hooks = {});

 private:
  // Kicks the per-change thread that counts, or starts a new one and waits until it has armed
  // the chip and recorded the change. False when it could not.
  bool ArmChangeWatch(Watch watch);
  // Whether a recorded safe clock is one this board's range allows.
  bool InRange(double safe) const;
  // One guarded write whose failure is told as a change's outcome.
  static ClockChange::Outcome OutcomeOf(const GuardedWrite& w);
  // A change finished at `reached`: it is recorded as the clock this program set.
  void ChangeEnded(double reached);
  // The recovery's climb after a reset, with the change lock held.
  void ClimbAfterReset(double target, double safe, const StepHooks& hooks, Restoration& r);

  clocks::GuardedClock& chip_;
  ClockRecords& records_;
  const ClockGuardOptions options_;
  // Serialises changes and the reads that must not see one half-way.
  os::Mutex changeMutex_;
  // Guards the two thread pointers (the threads run on their own).
  mutable os::Mutex watchdogMutex_;
  std::unique_ptr<ClockWatchdogThread> changeWatch_;
  std::unique_ptr<ClockWatchdogThread2> heartbeat_;
  std::atomic<double> lastWriteMs_{0.0};
  std::atomic<double> lastFsb_{0.0};
};

}  // namespace platform
