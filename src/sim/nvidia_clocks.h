// The clocks built into nVidia chipsets on the simulated board: the FSB PLL (in a PCI function
// or an I/O block of the chipset) with the FSB straps and the way each chip takes a new
// setting, and the chipset's watchdog timer, whose expiry resets the board.
#pragma once

#include "sim/clock_chips.h"

namespace sim {

class Board;

// Builds the chipset PLL and watchdog of `def` (one of the nVidia kinds) into `board`.
ClockSource* AddNvidiaChipsetClock(Board& board, const ClockGenDef& def);

}  // namespace sim
