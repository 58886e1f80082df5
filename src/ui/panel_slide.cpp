/*
 * Turns a slide code into one-pixel moves of a panel, tells when the moving panel has reached its
 * end against layout::kCentre, and gives the code that reverses a panel and where its arrows point
 * afterwards. Each function reads only its arguments and the layout constants.
 */
#include "ui/panel_slide.h"

namespace ui {

std::optional<Slide> SlideFor(int code) {
  switch (code) {
    case kOpenOverVoltage:
      // Over Voltage opens rightwards, Over Clock leftwards and About downwards, and each closing
      // code steps the opposite way.
      return Slide{Panel::kOverVoltage, true, 1, 0};
    case kCloseOverVoltage:
      return Slide{Panel::kOverVoltage, false, -1, 0};
    case kOpenOverClock:
      return Slide{Panel::kOverClock, true, -1, 0};
    case kCloseOverClock:
      return Slide{Panel::kOverClock, false, 1, 0};
    case kOpenAbout:
      return Slide{Panel::kAbout, true, 0, 1};
    case kCloseAbout:
      return Slide{Panel::kAbout, false, 0, -1};
    default:
      return std::nullopt;
  }
}

int ToggleCode(Panel panel, bool open) {
  switch (panel) {
    case Panel::kOverVoltage:
      return open ? kCloseOverVoltage : kOpenOverVoltage;
    case Panel::kOverClock:
      return open ? kCloseOverClock : kOpenOverClock;
    case Panel::kAbout:
      return open ? kCloseAbout : kOpenAbout;
  }
  return 0;
}

bool SlideDone(const Slide& slide, const Rect& at) {
  const Rect& centre = layout::kCentre;
  switch (slide.panel) {
    case Panel::kOverVoltage:
      // kCentre spans x 205 to 638, so Over Voltage, closed at x 453, opens after 185 steps right,
      // once its left edge reaches 638.
      return slide.opening ? at.x >= centre.Right() : at.Right() <= centre.Right();
    case Panel::kOverClock:
      return slide.opening ? at.Right() <= centre.x : at.x >= centre.x;
    case Panel::kAbout:
      return slide.opening ? at.y >= centre.Bottom() : at.Bottom() <= centre.Bottom();
  }
  return true;
}

ArrowDirection ArrowsAfter(const Slide& slide) {
  switch (slide.panel) {
    case Panel::kOverVoltage:
      return slide.opening ? ArrowDirection::kLeft : ArrowDirection::kRight;
    case Panel::kOverClock:
      return slide.opening ? ArrowDirection::kRight : ArrowDirection::kLeft;
    case Panel::kAbout:
      return slide.opening ? ArrowDirection::kUp : ArrowDirection::kDown;
  }
  return ArrowDirection::kLeft;
}

}  // namespace ui
