// How a chip family hands out its models: one class per behaviour, one table row per model,
// and the family answers for the class identifiers of its rows. The detection order names
// classes by those identifiers.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "hw/context.h"
#include "machine/machine.h"

namespace clocks {

template <typename Role>
struct Family {
  // The object of class identifier `className` when the family has that row, else null.
  std::unique_ptr<Role> (*create)(std::string_view className, machine::MachineState& machine,
                                  hw::HardwareContext& hw);
  // Appends the family's class identifiers.
  void (*names)(std::vector<std::string_view>& out);
};

}  // namespace clocks
