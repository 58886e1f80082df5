/*
 * Keeps a flag for the NT family that starts true and that tests may switch, and tells whether
 * stdout is a terminal.
 */
#include "os/system.h"

#include <unistd.h>

#include <atomic>

namespace os {
namespace {
std::atomic<bool> g_isWinNT{true};
}

bool IsWinNT() {
  return g_isWinNT.load();
}
void SetIsWinNTForTest(bool value) {
  g_isWinNT.store(value);
}

bool StdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace os
