// The detection lists: for every chip role, the candidate classes in the order they are tried.
// Each list lives in detection.cpp, in one place.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/machine.h"

namespace platform {

struct SouthBridgeLabel {
  const char* name;
  const char* vendor;
};
// Name and vendor shown for an SMBus host code; empty for codes without a name.
SouthBridgeLabel SouthBridgeNameFor(uint16_t hostType);

// A candidate of a role: its class identifier, how to create it, and the board setting that
// must be true before it is tried (read afresh each time).
template <typename Role>
struct Candidate {
  const char* className;
  std::unique_ptr<Role> (*create)(MachineState&);
  const char* requiredBoardKey = nullptr;
};

// Creates the candidates in order, calls Detect once on each and keeps the first that answers;
// the others are destroyed before the next is created.
template <typename Role, typename List>
std::unique_ptr<Role> DetectFirst(const List& list, MachineState& m) {
  for (const Candidate<Role>& c : list) {
    if (c.requiredBoardKey && !m.BoardBool(c.requiredBoardKey)) continue;
    std::unique_ptr<Role> object = c.create(m);
    if (object && object->Detect()) return object;
  }
  return nullptr;
}

}  // namespace platform
