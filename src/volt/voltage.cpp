/*
 * Maps each voltage role to its command key, display title and hardware-monitor input through one
 * table indexed by the role's enumerator value.
 */
#include "volt/voltage.h"

namespace volt {
namespace {

struct RoleNames {
  const char* key;
  const char* title;
  int monitorInput;
};
// The rows must stay in the order of Role's enumerators, because Names indexes this array by the
// cast role.
constexpr std::array<RoleNames, kRoles.size()> kRoleNames{{
    {"cpu", "CPU", kCpuMonitorInput},
    {"memory", "Memory", kMemoryMonitorInput},
    {"chip", "Chip", kChipMonitorInput},
    {"fsb", "FSB", kFsbMonitorInput},
}};

const RoleNames& Names(Role role) {
  return kRoleNames[static_cast<size_t>(role)];
}

}  // namespace

const char* RoleKey(Role role) {
  return Names(role).key;
}
const char* RoleTitle(Role role) {
  return Names(role).title;
}
int MonitorInput(Role role) {
  return Names(role).monitorInput;
}

}  // namespace volt
