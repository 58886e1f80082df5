// Starts a program as a child, writes the child's process id to a file and waits for it (a
// minute at most): the parent whose death the process tests bring about.
//   velotune_test_launcher PID-FILE PROGRAM [ARGUMENT...]
#include <iostream>
#include <string>
#include <vector>

#include "os/files.h"
#include "os/process.h"

int main(int argc, char** argv) {
  constexpr double kLongestWaitMs = 60'000;
  if (argc < 3) {
    std::cerr << "usage: velotune_test_launcher PID-FILE PROGRAM [ARGUMENT...]\n";
    return 2;
  }
  const std::vector<std::string> args(argv + 3, argv + argc);
  std::string error;
  const auto child = os::ChildProcess::Start(argv[2], args, error);
  if (!child) {
    std::cerr << error << "\n";
    return 1;
  }
  if (!os::WriteFileAtomic(argv[1], std::to_string(child->Pid()), /*durable=*/false)) return 1;
  child->WaitExit(kLongestWaitMs);
  return 0;
}
