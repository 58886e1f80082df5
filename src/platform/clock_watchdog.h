// The two threads that drive the clock generator's hardware watchdog around clock changes.
//
// ClockWatchdogThread is armed by each change: it loads and starts the chip's watchdog, records
// the change in progress (InWatch) and counts quiet tick periods; each further change restarts
// the chip's timer and the count; when the count runs out (or the thread is stopped) it clears
// the record and stops the chip's watchdog. While the program hangs, nothing restarts the
// chip's timer, and the chip resets the board.
//
// ClockWatchdogThread2 is the board's continuous heartbeat (WDFunction2): it re-arms the chip
// every period for as long as it runs, and stops it when it is stopped.
//
// The threads own the chip watchdog's state: they arm, restart and disarm it; a chip's SetFsb
// may arm it for its own write but leaves it running when it found it running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "clock/guarded_clock.h"
#include "os/sync.h"
#include "os/thread.h"

namespace platform {

// What the threads record: InWatch in the settings file. Returns false when the write failed.
using InWatchWriter = std::function<bool(bool)>;

// The watchdog time the per-change thread loads, in seconds (a chip with a fixed field loads
// its longest).
inline constexpr int kChangeWatchdogSeconds = 40;

// The watchdog time a heartbeat of `periodMs` loads: two periods, so that the chip never runs
// out between two beats, in whole seconds.
int HeartbeatWatchdogSeconds(double periodMs);

// What both threads share: the chip and the record they drive, the event that wakes them, the
// handshake of their arming and the order of their end.
class ClockWatchdogBase : public os::Thread {
 public:
  // Waits until the thread has recorded the change and armed the chip; false when either
  // failed, and the thread then ends. The wait has no limit of its own: each step the thread
  // takes before it signals is bounded (bus transactions by their locks' time-outs, the
  // settings write by the file system), and a scaled bound would cut short a disk's real-time
  // flush.
  bool WaitArmed() { return armedEvent_.Wait() && armedOk_.load(); }
  // Asks the thread to end now (it stops the chip's watchdog and clears the record) and waits.
  void StopNow() {
    Terminate();
    wake_.Set();
    WaitFor();
  }

 protected:
  ClockWatchdogBase(clocks::GuardedClock& chip, InWatchWriter writeInWatch)
      : chip_(chip), writeInWatch_(std::move(writeInWatch)) {}
  // Records the change before the chip is armed: a run that dies in between leaves the record
  // of a change, never a running watchdog without one.
  bool Record() { return writeInWatch_(true); }
  // Starts the chip's count from its full time (loading `seconds` first when given). Off and on
  // again is what restarts every chip's count; a transaction that failed (a bus collision, a
  // time-out on a busy machine) is tried again, because a chip left off guards nothing.
  bool RestartChip(std::optional<int> seconds);
  // Lets WaitArmed return with the outcome of the arming.
  void SignalArmed(bool ok) {
    armedOk_.store(ok);
    armedEvent_.Set();
  }
  // The chip is stopped before the record is cleared: a run that dies in between leaves the
  // record of a change, never a running watchdog without one. A chip that could not be stopped
  // (it did not answer, or its bus stays taken because the machine hangs) may still reset the
  // board, so the record stays for the next start.
  void StopAndClear() {
    if (chip_.EnableWatchdog(false)) (void)writeInWatch_(false);
  }

  clocks::GuardedClock& chip_;
  // Wakes the thread: a kick, a beat, or a request to end.
  os::AutoResetEvent wake_;

 private:
  const InWatchWriter writeInWatch_;
  os::AutoResetEvent armedEvent_;
  std::atomic<bool> armedOk_{false};
};

class ClockWatchdogThread final : public ClockWatchdogBase {
 public:
  // `countDown` false: the thread holds the chip armed (restarting it every tick) until it is
  // kicked with a count or stopped, as while a test runs at a new clock.
  // The thread starts holding the write that armed it (see EndWrite).
  ClockWatchdogThread(clocks::GuardedClock& chip, InWatchWriter writeInWatch, int32_t ticks,
                      int32_t tickMs, bool countDown = true);
  ~ClockWatchdogThread() override;

  enum class KickOutcome {
    kRestarted,   // the chip counts afresh: the change may go ahead
    kEnded,       // the thread has decided to end (or never ran): the caller arms a new one
    kChipFailed,  // the chip could not be restarted: the change must not go ahead
  };
  // Another change while the thread counts: restarts the chip's timer and the count, and
  // returns once the chip counts afresh, so that the write that follows is never made while
  // the chip is off between its restart's two halves.
  KickOutcome Kick(bool countDown);
  // The write a kick (or the arming) announced has been made, or will not be: the quiet
  // periods count from now. Until then the thread does not end, however long the write takes
  // to come: a change is never written after its guard has gone.
  void EndWrite();

  bool Running() const { return running_.load(); }
  // Scaled milliseconds of quiet still to pass before the thread ends (while it counts down).
  double QuietLeftMs() const;

 protected:
  void Execute() override;

 private:
  const int32_t ticks_;
  const int32_t tickMs_;
  std::atomic<bool> countDown_{true};
  std::atomic<bool> running_{false};
  std::atomic<double> endMs_{0.0};  // when the quiet periods end
  // The kick handshake: a kick and the thread's decision to end are taken under one lock, so
  // that a change never arms a thread that is about to disarm the chip.
  std::mutex kickMutex_;
  os::ConditionVariable kickServed_;
  bool kickPending_ = false;  // under kickMutex_
  uint64_t kicksServed_ = 0;  // under kickMutex_: kicks whose restart has been made
  bool lastKickOk_ = false;   // under kickMutex_: how the last restart went
  bool holding_ = true;       // under kickMutex_: a write is announced and not yet made
  bool ending_ = false;       // under kickMutex_
};

class ClockWatchdogThread2 final : public ClockWatchdogBase {
 public:
  ClockWatchdogThread2(clocks::GuardedClock& chip, InWatchWriter writeInWatch, int32_t ticks,
                       int32_t tickMs);
  ~ClockWatchdogThread2() override;

  // The heartbeat's period in milliseconds (ticks x tick length).
  int32_t PeriodMs() const { return periodMs_; }

 protected:
  void Execute() override;

 private:
  bool Beat();

  const int32_t periodMs_;
};

}  // namespace platform
