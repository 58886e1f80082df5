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

#include "clock/i2c_clockgen.h"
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

class ClockWatchdogThread final : public os::Thread {
 public:
  ClockWatchdogThread(clocks::I2cClockGenIo& chip, InWatchWriter writeInWatch, int32_t ticks,
                      int32_t tickMs);
  ~ClockWatchdogThread() override;

  // Another change while the thread counts: restarts the chip's timer and the count. False
  // when the thread has already decided to end (or never ran): the caller arms a new one.
  bool Kick(bool countDown);
  // Waits until the thread has armed the chip and recorded the change; false when the record
  // could not be written. The wait has no limit of its own: each step the thread takes before
  // it signals is bounded (bus transactions by their locks' time-outs, the settings write by
  // the file system), and a scaled bound would cut short a disk's real-time flush.
  bool WaitArmed();
  // Asks the thread to end now (it clears the record and stops the chip's watchdog) and waits.
  void StopNow();

  bool Running() const { return running_.load(); }
  // Scaled milliseconds of quiet still to pass before the thread ends (while it counts down).
  double QuietLeftMs() const;
  bool CountDown() const { return countDown_.load(); }
  int32_t Ticks() const { return ticks_; }

 protected:
  void Execute() override;

 private:
  clocks::I2cClockGenIo& chip_;
  const InWatchWriter writeInWatch_;
  const int32_t ticks_;
  const int32_t tickMs_;
  std::atomic<bool> countDown_{true};
  std::atomic<bool> running_{false};
  std::atomic<double> endMs_{0.0};  // when the quiet periods end
  // The kick handshake: a kick and the thread's decision to end are taken under one lock, so
  // that a change never arms a thread that is about to disarm the chip.
  std::mutex kickMutex_;
  bool kickPending_ = false;  // under kickMutex_
  bool ending_ = false;       // under kickMutex_
  os::AutoResetEvent kickEvent_;
  os::AutoResetEvent armedEvent_;
  std::atomic<bool> armedOk_{false};
};

class ClockWatchdogThread2 final : public os::Thread {
 public:
  ClockWatchdogThread2(clocks::I2cClockGenIo& chip, InWatchWriter writeInWatch, int32_t ticks,
                       int32_t tickMs);
  ~ClockWatchdogThread2() override;

  // The heartbeat's period in milliseconds (ticks x tick length).
  int32_t PeriodMs() const { return periodMs_; }
  // Waits until the chip was first armed, as ClockWatchdogThread::WaitArmed does.
  bool WaitArmed();
  void StopNow();

 protected:
  void Execute() override;

 private:
  void Beat();

  clocks::I2cClockGenIo& chip_;
  const InWatchWriter writeInWatch_;
  const int32_t periodMs_;
  os::AutoResetEvent beat_;
  os::AutoResetEvent armedEvent_;
  std::atomic<bool> armedOk_{false};
};

}  // namespace platform
