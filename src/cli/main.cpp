#include <iostream>

#include "cli/app.h"
#include "os/close_request.h"

int main(int argc, char** argv) {
  // Ctrl-C and SIGTERM during a watched change stop the watchdog as closing the window does.
  os::InstallCloseHandler();
  return cli::Run(argc, argv, std::cin, std::cout, std::cerr, /*standalone=*/true);
}
