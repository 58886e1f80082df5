// Text from the hardware (BIOS strings) made safe for a terminal: control bytes and bytes
// outside printable ASCII are shown as \xNN escapes.
#pragma once

#include <string>
#include <string_view>

namespace cli {

std::string Printable(std::string_view text);

}  // namespace cli
