// The options both front ends share: where the hardware comes from (--hardware, --board
// sim:NAME), the simulated clock's speed (--time-scale) and the list of simulated boards.
// Bad values throw UsageError with the message the user sees.
#pragma once

#include <iosfwd>
#include <string>

#include "app/session.h"

namespace cli {

app::Backend ResolveBackend(bool hardware, const std::string& boardOption);
double ResolveTimeScale(const std::string& text);
void ListBoards(std::ostream& out);

}  // namespace cli
