// Resolves a clock-generator class identifier of the detection order to its object.
#include <array>

#include "clock/i2c_clockgen.h"
#include "clock/ics9lprs926.h"
#include "clock/nvidia_clocks.h"

namespace clocks {
namespace {

struct ClockGenClass {
  std::string_view className;
  std::unique_ptr<I2cClockGenIo> (*create)(platform::MachineState&);
};

constexpr std::array kClasses{
    ClockGenClass{"ICS9LPRS926Io", CreateIcs9lprs926},
    ClockGenClass{"nVidiaMCP7AClock", CreateNvidiaMcp7aClock},
    ClockGenClass{"nVidiaMCP78Clock", CreateNvidiaMcp78Clock},
    ClockGenClass{"nVidiaNF630iClock", CreateNvidiaNf630iClock},
    ClockGenClass{"nVidiaNF520Clock", CreateNvidiaNf520Clock},
    ClockGenClass{"nVidiaNF630aClock", CreateNvidiaNf630aClock},
    ClockGenClass{"nVidiaMCP61Clock", CreateNvidiaMcp61Clock},
};

}  // namespace

std::unique_ptr<I2cClockGenIo> CreateClockGenerator(std::string_view className,
                                                    platform::MachineState& machine) {
  for (const ClockGenClass& c : kClasses)
    if (c.className == className) return c.create(machine);
  return nullptr;
}

}  // namespace clocks
