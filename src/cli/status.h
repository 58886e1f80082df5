// The status report: what was detected and the current clocks, voltages and settings, as the
// session's snapshot has them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/session.h"

namespace cli {

nlohmann::ordered_json StatusJson(const app::Snapshot& s);
std::string StatusText(const app::Snapshot& s);
// A voltage role for people: "1.312 V, default  (uP6262, uP6262CPUVoltageIo)", or "-".
std::string VoltageText(const platform::RoleVoltage& v);

}  // namespace cli
