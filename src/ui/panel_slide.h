// The main window's geometry and the slides of its three side panels, without the toolkit.
// The centre panel stays put; the Over Clock panel slides out to the left from behind it, the
// Over Voltage panel to the right and the About panel downwards, one pixel at a time, and back.
#pragma once

#include <optional>

namespace ui {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  constexpr int Right() const { return x + width; }
  constexpr int Bottom() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

// The window's client area and where each panel lies when it is closed. Only the panels are
// seen: the rest of the client area is transparent.
namespace layout {
inline constexpr int kClientWidth = 843;
inline constexpr int kClientHeight = 492;
inline constexpr int kSideSlide = 185;  // how far a side panel slides
inline constexpr int kAboutSlide = 84;  // how far the About panel slides
// The strip of a closed panel that peeks out from behind the centre panel, with its arrows.
inline constexpr int kCoverTab = 20;
inline constexpr Rect kCentre{kSideSlide + kCoverTab, 0,
                              kClientWidth - 2 * (kSideSlide + kCoverTab),
                              kClientHeight - kAboutSlide - kCoverTab};
// The side panels lie wholly behind the centre panel when closed.
inline constexpr Rect kOverClockClosed{kCentre.x, 26, kSideSlide, kCentre.height - 52};
inline constexpr Rect kOverVoltageClosed{kCentre.Right() - kSideSlide, 26, kSideSlide,
                                         kCentre.height - 52};
inline constexpr Rect kAboutClosed{kCentre.x + kCoverTab, kCentre.Bottom() - kAboutSlide,
                                   kCentre.width - 2 * kCoverTab, kAboutSlide};
}  // namespace layout

enum class Panel { kOverVoltage, kOverClock, kAbout };
enum class ArrowDirection { kLeft, kRight, kUp, kDown };

// The slide codes the panel handlers hand to the animation: 1 opens Over Voltage, 2 closes it,
// 4 and 8 open and close Over Clock, 16 and 32 About.
inline constexpr int kOpenOverVoltage = 1, kCloseOverVoltage = 2;
inline constexpr int kOpenOverClock = 4, kCloseOverClock = 8;
inline constexpr int kOpenAbout = 16, kCloseAbout = 32;

struct Slide {
  Panel panel;
  bool opening;
  int dx, dy;  // one step, in pixels
};

// The slide a code asks for; nothing for any other code.
std::optional<Slide> SlideFor(int code);
// The code that toggles `panel`: its opening code when it is closed, else its closing code.
int ToggleCode(Panel panel, bool open);
// Whether a slide has reached its end with the panel at `at`: an opening side panel lies
// wholly outside the centre panel, a closing one wholly behind it again.
bool SlideDone(const Slide& slide, const Rect& at);
// Where the panel's arrows point once the slide has ended: towards the centre after opening
// (the next click closes it), outwards after closing.
ArrowDirection ArrowsAfter(const Slide& slide);
// How many one-pixel steps pass between repaints of the moving group's background.
inline constexpr int kRepaintEverySteps = 20;

}  // namespace ui
