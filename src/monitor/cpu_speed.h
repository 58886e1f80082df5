// The processor's clock, measured: the time-stamp counter, which counts every processor clock,
// counted against the operating system's monotonic clock.
//
// A plain count over half a second (read the counter, sleep, read again) is as wrong as the
// sleep is long: a thread that wakes late, or is preempted between a counter read and the
// clock's, adds that delay to the time the ticks are divided by, and on a busy desktop that is
// easily a millisecond. Real-time priority would make it right, but a desktop program must not
// take the processor from everything else for it. Instead the count is split into short
// windows, each counter read is bracketed by two clock reads so that its moment is known to
// within the bracket, a read whose bracket is wide (the thread lost the processor in between)
// is taken again, and the clock is the median of the windows' rates, so that one window that
// went wrong (a counter that jumped, a reading that was never clean) does not move it.
#pragma once

#include <functional>
#include <optional>

#include "machine/machine.h"
#include "os/cpu.h"
#include "os/sync.h"
#include "os/thread.h"

namespace monitor {

// Windows of about 60 ms, half a second in all: the length of the plain count, cut up.
inline constexpr int kCpuSpeedWindows = 8;
inline constexpr double kCpuSpeedWindowMs = 62.5;
// The measuring thread measures again this long after it published a value.
inline constexpr double kCpuSpeedPeriodMs = 2000.0;

struct CpuSpeedOptions {
  int windows = kCpuSpeedWindows;
  double windowMs = kCpuSpeedWindowMs;
  // Waits `ms` scaled milliseconds between two counter reads; false ends the measurement
  // without a value (its thread was told to end). Without one, os::Clock::Sleep.
  std::function<bool(double ms)> wait;
};

// The processor's clock in MHz, not rounded: the median of the windows' counter rates against
// os::Clock (on real hardware the scale is 1; a simulated processor counts against the same
// scaled clock). Nothing when the wait ended it or too few windows could be timed cleanly.
std::optional<double> MeasureCpuMHz(os::CpuSource& cpu, const CpuSpeedOptions& options = {});

// Measures the processor's clock until it is stopped: each value goes to the machine's
// MeasuredCpuMHz and then to `onMeasured` (on this thread), and the next measurement begins
// kCpuSpeedPeriodMs later. Stopping wakes it from its wait, a measurement's included, and
// none begins after it.
class CpuSpeedThread final : public os::Thread {
 public:
  CpuSpeedThread(machine::MachineState& machine, os::CpuSource& cpu,
                 std::function<void(double mhz)> onMeasured);
  ~CpuSpeedThread() override;

  // Asks the thread to end and wakes it, without waiting for it: a caller that must serve
  // what `onMeasured` waits for (the user-interface thread) waits with Finished().
  void End() {
    Terminate();
    wake_.Set();
  }
  // Asks the thread to end, wakes it and waits for it.
  void StopNow() {
    End();
    WaitFor();
  }

 protected:
  void Execute() override;

 private:
  // Waits `ms` scaled milliseconds or until End; false when the thread is to end.
  bool Rest(double ms);

  machine::MachineState& machine_;
  os::CpuSource& cpu_;
  const std::function<void(double)> onMeasured_;
  os::AutoResetEvent wake_;
};

}  // namespace monitor
