/*
 * Builds a memory controller by class name, asking each family in turn, and lists all families'
 * class names.
 */
#include "clock/mch.h"

#include "clock/mch_common.h"

namespace clocks {
namespace {

// The order decides which family answers first.
std::array<mch::Family, 5> Families() {
  return {mch::Intel8xxFamily(), mch::Intel9xxFamily(), mch::AmdFamily(), mch::ViaFamily(),
          mch::NvidiaFamily()};
}

}  // namespace

std::unique_ptr<PciMchIo> CreateMemoryController(std::string_view className,
                                                 machine::MachineState& machine,
                                                 hw::HardwareContext& hw) {
  // The first family that knows the name wins; null when none does.
  for (const mch::Family& family : Families())
    if (auto object = family.create(className, machine, hw)) return object;
  return nullptr;
}

std::vector<std::string_view> MemoryControllerClassNames() {
  std::vector<std::string_view> names;
  for (const mch::Family& family : Families())
    family.names(names);
  return names;
}

}  // namespace clocks
