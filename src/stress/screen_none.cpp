// A build without the toolkit: the stress programs always run without a window.
#include "stress/screen.h"

namespace stress {

std::unique_ptr<Screen> OpenScreen(const char*) {
  return nullptr;
}

}  // namespace stress
