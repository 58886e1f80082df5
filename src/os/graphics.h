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

}  // namespace os
