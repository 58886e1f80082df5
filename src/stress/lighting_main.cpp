// Lighting: the integer and cache stress program.
#include <iostream>

#include "stress/runner.h"

// The title is what other programs name to ask this window to close; the description is printed
// after "Lighting: " at the start of --help.
int main(int argc, char** argv) {
  constexpr stress::Program kLighting{
      "Lighting", "Lighting",
      "stresses integer arithmetic and the caches. 4 MB of texels are lit in fixed point, in "
      "scattered order, through a gamma table, and checked pixel by pixel by direct "
      "arithmetic; the result's CRC-32 by table is checked bit by bit; a sort is checked for "
      "order and for holding the same keys.",
      stress::LightingRound};
  return stress::RunProgram(kLighting, argc, argv, std::cout, std::cerr);
}
