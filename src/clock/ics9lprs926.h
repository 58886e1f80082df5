// ICS9LPRS926: an ICS timing hub on Intel ICH9/ICH10 boards, its CPU PLL programmed through
// M/N dividers against a 14.31818 MHz crystal, registers reached with SMBus byte-data
// transfers.
#pragma once

#include <memory>

#include "clock/i2c_clockgen.h"

namespace clocks {

std::unique_ptr<I2cClockGenIo> CreateIcs9lprs926(platform::MachineState& machine);

}  // namespace clocks
