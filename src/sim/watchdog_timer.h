// A hardware watchdog timer on the board's scaled clock. A running timer survives between runs
// of the program: its deadline is kept as wall-clock time, so that one that ran out while the
// program was not running has reset the board by the next start.
#pragma once

#include <optional>

#include "sim/devices.h"

namespace sim {

class WatchdogTimer {
 public:
  explicit WatchdogTimer(StateTracker& tracker) : tracker_(tracker) {}

  // (Re)starts the count: the timer runs out `timeoutMs` scaled milliseconds from now.
  void Start(double timeoutMs);
  void Stop();
  bool Running() const { return deadline_.has_value(); }
  // Scaled milliseconds at which the running timer runs out.
  std::optional<double> Deadline() const { return deadline_; }

  // Adds the running timer to `state` under `key` as wall-clock Unix milliseconds; a stopped
  // timer adds nothing.
  void Save(json& state, const char* key) const;
  // Restores the timer from `state` (an object) under `key`; absent, it is stopped. False, with
  // the timer unchanged, when the value is not a deadline the program could have saved.
  [[nodiscard]] bool Load(const json& state, const char* key);

 private:
  StateTracker& tracker_;
  std::optional<double> deadline_;
};

}  // namespace sim
