// Resolves a clock-generator class identifier of the detection order to its object: each
// family of SMBus chips answers for its rows.
#include <array>

#include "clock/i2c_clockgen.h"
#include "clock/nvidia_clocks.h"
#include "clock/smbus_clockgen.h"

namespace clocks {
namespace {

// The clocks built into nVidia chipsets, one create function per class.
struct ChipsetClock {
  // The class identifier the detection order uses for this chipset clock.
  std::string_view className;
  // Builds the clock object for this machine and hardware context.
  std::unique_ptr<I2cClockGenIo> (*create)(machine::MachineState&, hw::HardwareContext&);
};
// Class names are listed, and looked up, in this order.
constexpr std::array kChipsetClocks{
    ChipsetClock{"nVidiaMCP7AClock", CreateNvidiaMcp7aClock},
    ChipsetClock{"nVidiaMCP78Clock", CreateNvidiaMcp78Clock},
    ChipsetClock{"nVidiaNF630iClock", CreateNvidiaNf630iClock},
    ChipsetClock{"nVidiaNF520Clock", CreateNvidiaNf520Clock},
    ChipsetClock{"nVidiaNF630aClock", CreateNvidiaNf630aClock},
    ChipsetClock{"nVidiaMCP61Clock", CreateNvidiaMcp61Clock},
};

// A linear search of kChipsetClocks. An unknown name returns null, so CreateClockGenerator can go
// on to the next family.
gen::Family ChipsetClockFamily() {
  return {[](std::string_view className, machine::MachineState& machine,
             hw::HardwareContext& hw) -> std::unique_ptr<I2cClockGenIo> {
            for (const ChipsetClock& c : kChipsetClocks)
              if (c.className == className) return c.create(machine, hw);
            return nullptr;
          },
          [](std::vector<std::string_view>& out) {
            for (const ChipsetClock& c : kChipsetClocks)
              out.push_back(c.className);
          }};
}

// CreateClockGenerator takes the object from the first family that recognises a name.
// ClockGeneratorClassNames appends the names family by family in this same order.
std::array<gen::Family, 6> Families() {
  return {gen::RtmDirectFamily(),  gen::IcsByteFamily(), gen::IcsBlockFamily(),
          gen::RtmDecimalFamily(), gen::Rtm862Family(),  ChipsetClockFamily()};
}

}  // namespace

// Returns null when no family recognises the name.
std::unique_ptr<I2cClockGenIo> CreateClockGenerator(std::string_view className,
                                                    machine::MachineState& machine,
                                                    hw::HardwareContext& hw) {
  for (const gen::Family& family : Families())
    if (auto object = family.create(className, machine, hw)) return object;
  return nullptr;
}

// Collects every family's names into one list, in family order then table order.
std::vector<std::string_view> ClockGeneratorClassNames() {
  std::vector<std::string_view> names;
  for (const gen::Family& family : Families())
    family.names(names);
  return names;
}

}  // namespace clocks
