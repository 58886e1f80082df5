// What a stress program shows while it runs: on a desktop, a window under the program's title
// with the rounds that passed; without one (or in a build without the toolkit), nothing. The
// program answers a close request by its title either way (os::TitledWindow).
#pragma once

#include <cstdint>
#include <memory>

namespace stress {

class Screen {
 public:
  virtual ~Screen() = default;
  // A round passed; the window shows it and handles its events.
  virtual void RoundPassed(uint64_t round) = 0;
  // The user closed the window.
  virtual bool Closed() const = 0;
};

// The program's window when a display is there to show it (DISPLAY, WAYLAND_DISPLAY, or a
// toolkit platform named in QT_QPA_PLATFORM); null otherwise.
std::unique_ptr<Screen> OpenScreen(const char* title);

}  // namespace stress
