// The clocks built into nVidia chipsets: the FSB PLL and a hardware watchdog inside the chipset,
// reached through PCI configuration space and I/O ports instead of the SMBus.
#pragma once

#include <memory>

#include "clock/i2c_clockgen.h"

namespace clocks {

std::unique_ptr<I2cClockGenIo> CreateNvidiaMcp7aClock(machine::MachineState& machine,
                                                      hw::HardwareContext& hw);
std::unique_ptr<I2cClockGenIo> CreateNvidiaMcp78Clock(machine::MachineState& machine,
                                                      hw::HardwareContext& hw);
std::unique_ptr<I2cClockGenIo> CreateNvidiaNf630iClock(machine::MachineState& machine,
                                                       hw::HardwareContext& hw);
std::unique_ptr<I2cClockGenIo> CreateNvidiaNf520Clock(machine::MachineState& machine,
                                                      hw::HardwareContext& hw);
std::unique_ptr<I2cClockGenIo> CreateNvidiaNf630aClock(machine::MachineState& machine,
                                                       hw::HardwareContext& hw);
std::unique_ptr<I2cClockGenIo> CreateNvidiaMcp61Clock(machine::MachineState& machine,
                                                      hw::HardwareContext& hw);

}  // namespace clocks
