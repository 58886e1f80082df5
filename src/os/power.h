// The operating system's power schemes: named sets of processor and device power policies, of
// which one is active. Switching the active scheme makes the system apply its processor policy
// again. Systems without power schemes answer that they have none and switch nothing.
#pragma once

#include <string>
#include <string_view>

namespace os {

// The active scheme where the system has no power schemes.
inline constexpr std::string_view kNoPowerScheme = "none";

// The identifier of the power scheme the system runs, or kNoPowerScheme.
std::string ActivePowerScheme();

struct PowerSchemeChange {
  // The system now runs the scheme asked for.
  bool switched = false;
  // When nothing was switched, why, in one sentence the caller can log.
  std::string note;
};

// Makes `scheme` the active power scheme.
PowerSchemeChange SwitchPowerScheme(std::string_view scheme);

}  // namespace os
