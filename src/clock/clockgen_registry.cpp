// Resolves a clock-generator class identifier of the detection order to its object: each
// family of SMBus chips answers for its rows.
#include <array>

#include "clock/i2c_clockgen.h"
#include "clock/smbus_clockgen.h"

namespace clocks {
namespace {

std::array<gen::Family, 5> Families() {
  return {gen::RtmDirectFamily(), gen::IcsByteFamily(), gen::IcsBlockFamily(),
          gen::RtmDecimalFamily(), gen::Rtm862Family()};
}

}  // namespace

std::unique_ptr<I2cClockGenIo> CreateClockGenerator(std::string_view className,
                                                    platform::MachineState& machine) {
  for (const gen::Family& family : Families())
    if (auto object = family.create(className, machine)) return object;
  return nullptr;
}

std::vector<std::string_view> ClockGeneratorClassNames() {
  std::vector<std::string_view> names;
  for (const gen::Family& family : Families())
    family.names(names);
  return names;
}

}  // namespace clocks
