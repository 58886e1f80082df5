// Resolves a clock-generator class identifier of the detection order to its object.
#include <array>

#include "clock/i2c_clockgen.h"
#include "clock/ics9lprs926.h"

namespace clocks {
namespace {

struct ClockGenClass {
  std::string_view className;
  std::unique_ptr<I2cClockGenIo> (*create)(platform::MachineState&);
};

constexpr std::array kClasses{
    ClockGenClass{"ICS9LPRS926Io", CreateIcs9lprs926},
};

}  // namespace

std::unique_ptr<I2cClockGenIo> CreateClockGenerator(std::string_view className,
                                                    platform::MachineState& machine) {
  for (const ClockGenClass& c : kClasses)
    if (c.className == className) return c.create(machine);
  return nullptr;
}

}  // namespace clocks
