// Texture3D: the memory-bandwidth stress program.
#include <iostream>

#include "stress/runner.h"

int main(int argc, char** argv) {
  // The window's title differs from the program's name, so a close request must name "DShow
  // Testing", not "Texture3D".
  constexpr stress::Program kTexture3D{
      "Texture3D", "DShow Testing",
      "stresses memory bandwidth. A 16 MB buffer is filled with a pattern derived from each "
      "word's address, copied, walked through by moving inversions, overlaid with a walking "
      "bit and checked word by word against the pattern.",
      stress::MemoryRound};
  // The exit code from RunProgram is the process's exit code unchanged: 0, 1 or 2.
  return stress::RunProgram(kTexture3D, argc, argv, std::cout, std::cerr);
}
