// How a hang of the simulated machine ended for the program that found it, as front ends are
// told (sim::SimDriver::MakeUnstable).
#pragma once

namespace sim {

// A watchdog reset the board (the power went, as far as the program is concerned), or nothing
// was armed and the machine stays hung until it is switched off.
struct HangEnd {
  bool reset = false;
  double hungAtMHz = 0;  // 0: the machine ran, but nothing restarted an armed watchdog in time
};

}  // namespace sim
