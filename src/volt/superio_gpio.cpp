#include "volt/voltage.h"

namespace volt {

std::unique_ptr<VoltageControl> CreateSuperIoVoltage(std::string_view className, const Env& env) {
  (void)className;
  (void)env;
  return nullptr;
}

}  // namespace volt
