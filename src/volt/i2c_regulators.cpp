#include "volt/voltage.h"

namespace volt {

std::unique_ptr<VoltageControl> CreateI2cVoltage(std::string_view className, const Env& env) {
  (void)className;
  (void)env;
  return nullptr;
}

}  // namespace volt
