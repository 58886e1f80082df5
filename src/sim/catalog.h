// The boards the simulator can be: one entry per board, each a realistic combination of north
// bridge, south bridge, processor and BIOS, with its section in the shipped QXPanel.ini.
#pragma once

#include <span>
#include <string>

#include "sim/board.h"

namespace sim {

std::span<const BoardDef> Catalog();
// Case-insensitive lookup by name; null when the catalog has no such board.
const BoardDef* FindBoard(const std::string& name);
// The board used when none is named.
const BoardDef& ReferenceBoard();

}  // namespace sim
