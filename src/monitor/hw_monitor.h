// The Super I/O hardware monitors (environment controllers): temperatures, fan speeds and
// voltage inputs.
#pragma once

namespace monitor {}  // namespace monitor
