// The status report: what was detected and the current clocks, voltages and settings.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/msupport.h"

namespace cli {

nlohmann::ordered_json StatusJson(const platform::MSupport& m);
std::string StatusText(const platform::MSupport& m);

}  // namespace cli
