// What the stress programs of a verification need of the display.
#pragma once

namespace os {

struct GraphicsSupport {
  // The 3D run-time the programs draw with is present.
  bool runtime3d = false;
  // Bits per pixel of the display they draw on.
  int colourDepthBits = 0;
};

// Here the stress programs compute and check their results in memory and need neither a 3D
// run-time nor a display, so every machine can run them.
GraphicsSupport CheckGraphics();

// What became of the request for a display of 32 bits per pixel that the main window makes
// when it is first shown (its images are drawn for true colour).
enum class DisplayDepthChange {
  kAlreadyTrueColour,  // the display runs 32 bits per pixel: nothing to do
  kChanged,            // a mode of the same size and rate at 32 bits was applied
  kNotAvailable,       // no such mode, or the platform changes no display's depth
};
// Here the display server owns the display's depth (X and Wayland compositors show every
// window in true colour themselves); nothing is changed.
DisplayDepthChange EnsureTrueColourDisplay();

}  // namespace os
