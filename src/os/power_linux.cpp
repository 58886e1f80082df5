// Linux has no power schemes: processor power policy is the cpufreq governor's, set per
// processor by the administrator, and no scheme switch exists to re-apply it.
#include "os/power.h"

namespace os {

std::string ActivePowerScheme() {
  return std::string(kNoPowerScheme);
}

PowerSchemeChange SwitchPowerScheme(std::string_view scheme) {
  return {false, "This system has no power schemes, so power scheme " + std::string(scheme) +
                     " was not switched."};
}

}  // namespace os
