// BillBoard: the floating-point stress program.
#include <iostream>

#include "stress/runner.h"

// The command-line arguments go to RunProgram unchanged.
int main(int argc, char** argv) {
  // Each round is TransformRound, which transforms the seed's vertices, checks them against the
  // composite matrix, their lengths and the round trip, then computes them again and compares the
  // bits.
  constexpr stress::Program kBillBoard{
      "BillBoard", "Testing Program",
      "stresses the floating-point unit. Thousands of vertices go through a chain of 64 "
      "rotations and scales, in double and in single precision, and back through the inverse "
      "chain; each is checked against the chain's composite matrix, its length and the round "
      "trip, and the whole is computed twice to the same bits.",
      stress::TransformRound};
  // RunProgram's result becomes the process exit status.
  return stress::RunProgram(kBillBoard, argc, argv, std::cout, std::cerr);
}
