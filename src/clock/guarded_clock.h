// What the clock guard needs of a clock generator: the clock it makes and the hardware watchdog
// that resets the board when nothing restarts its count. Every clock-generator class offers it;
// the guard's own tests give it a fake chip.
#pragma once

#include "hw/result.h"

namespace clocks {

class GuardedClock {
 public:
  virtual ~GuardedClock() = default;

  // The FSB the chip makes now, in MHz.
  virtual hw::Result<double> GetFsb() = 0;
  // Programs the FSB. A chip whose write arms its own watchdog leaves it running when it found
  // it running.
  virtual hw::Status SetFsb(double mhz) = 0;
  // Loads the watchdog's time (a chip with a fixed field loads its longest).
  virtual hw::Status SetWatchdogTime(int seconds) = 0;
  // Starts or stops the watchdog's count; stopping and starting again restarts it from its
  // full time.
  virtual hw::Status EnableWatchdog(bool on) = 0;
};

}  // namespace clocks
