#include "clock/mch.h"

namespace clocks {

std::unique_ptr<PciMchIo> CreateMemoryController(std::string_view className,
                                                 platform::MachineState& machine) {
  (void)className;
  (void)machine;
  return nullptr;
}

}  // namespace clocks
