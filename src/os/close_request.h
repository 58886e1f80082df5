// Requests to close the program (SIGINT, SIGTERM on Linux; a console close on Windows). While a
// CloseGuard lives, such a request is noted for the program to act on (stop its threads, leave
// the hardware as its close handler leaves it); with no guard, the request ends the process at
// once, as it would without this layer.
#pragma once

namespace os {

// Installs the handler; called once by the program's entry point. Without it requests end the
// process the platform's default way.
void InstallCloseHandler();

// Whether a close was requested while a guard lived.
bool CloseRequested();

class CloseGuard {
 public:
  CloseGuard();
  ~CloseGuard();
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
};

}  // namespace os
