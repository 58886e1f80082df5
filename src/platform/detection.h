// The detection lists: for every chip role, the candidate classes in the order they are tried.
// Each list lives in detection.cpp, in one place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "hw/context.h"
#include "machine/machine.h"
#include "volt/voltage.h"

namespace platform {

// A candidate of a role: its class identifier, and the board setting that must be true before
// it is tried (read afresh each time).
struct Candidate {
  const char* className;
  const char* requiredBoardKey = nullptr;
};

// The candidates of each role, in the order they are tried.
std::span<const Candidate> MemoryControllerCandidates();
std::span<const Candidate> ClockGeneratorCandidates();
std::span<const Candidate> HwMonitorCandidates();
// A voltage role's candidates: for the CPU the second-generation I2C regulators, then the
// Super I/O wirings, then the ISL6322 family; for the other roles the Super I/O wirings, then
// the I2C regulators. The first that answers hides the rest.
std::span<const Candidate> VoltageCandidates(volt::Role role);

// Creates the candidates in order, calls Detect once on each and keeps the first that answers;
// the others are destroyed before the next is created. `create` makes the object of a class
// identifier (null for a name it does not know).
template <typename Role, typename Create>
std::unique_ptr<Role> DetectFirst(std::span<const Candidate> list, machine::MachineState& m,
                                  hw::HardwareContext& hw, Create create) {
  for (const Candidate& c : list) {
    if (c.requiredBoardKey && !m.BoardBool(c.requiredBoardKey)) continue;
    std::unique_ptr<Role> object = create(c.className, m, hw);
    if (object && object->Detect()) return object;
  }
  return nullptr;
}

}  // namespace platform
