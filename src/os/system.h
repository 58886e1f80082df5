// Facts about the operating system the program runs on.
#pragma once

namespace os {

// True on the NT family of systems, where user programs may use the port-I/O driver's port
// requests. Every system this build supports counts as one; tests may switch it off.
bool IsWinNT();
void SetIsWinNTForTest(bool value);
// Whether the standard output is a terminal (a countdown may be drawn in place there).
bool StdoutIsTerminal();

}  // namespace os
