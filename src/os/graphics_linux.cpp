#include "os/graphics.h"

namespace os {
namespace {

// The depth of the programs' own off-screen images.
constexpr int kOffscreenDepthBits = 32;

}  // namespace

GraphicsSupport CheckGraphics() {
  return {true, kOffscreenDepthBits};
}

DisplayDepthChange EnsureTrueColourDisplay() {
  return DisplayDepthChange::kNotAvailable;
}

}  // namespace os
