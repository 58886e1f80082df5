// Draws the windowed program's skin images and its icon, and writes them as PNG files:
//   cover.png   the strip of brushed metal on a closed panel's edge, with three grip grooves
//   icon.png    the program's icon: a dial with its needle in the red, on a dark plate
// Usage: velotune_draw_skin FOLDER   (scripts/draw-skin.sh runs it into data/skin)
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};

class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w * h)) {}
  int Width() const { return w_; }
  int Height() const { return h_; }
  // Paints `c` over the pixel with coverage `cover` (0..1).
  void Blend(int x, int y, const Rgba& c, double cover) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    Rgba& p = px_[static_cast<size_t>(y * w_ + x)];
    const double a = std::clamp(c.a * cover, 0.0, 1.0);
    const double out = a + p.a * (1 - a);
    if (out <= 0) return;
    p.r = (c.r * a + p.r * p.a * (1 - a)) / out;
    p.g = (c.g * a + p.g * p.a * (1 - a)) / out;
    p.b = (c.b * a + p.b * p.a * (1 - a)) / out;
    p.a = out;
  }
  bool Write(const std::string& path) const {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w_);
    image.height = static_cast<png_uint_32>(h_);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> bytes(px_.size() * 4);
    for (size_t i = 0; i < px_.size(); ++i) {
      const Rgba& p = px_[i];
      const double v[4] = {p.r, p.g, p.b, p.a};
      for (size_t k = 0; k < 4; ++k)
        bytes[i * 4 + k] = static_cast<uint8_t>(std::lround(std::clamp(v[k], 0.0, 1.0) * 255));
    }
    return png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr) != 0;
  }

 private:
  int w_, h_;
  std::vector<Rgba> px_;
};

// Coverage of a pixel by a shape given by its signed distance (negative inside), anti-aliased
// over one pixel.
double Coverage(double distance) {
  return std::clamp(0.5 - distance, 0.0, 1.0);
}

void FillRoundedRect(Canvas& c, double x0, double y0, double x1, double y1, double radius,
                     const std::function<Rgba(double x, double y)>& paint) {
  for (int y = 0; y < c.Height(); ++y)
    for (int x = 0; x < c.Width(); ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double qx = std::max({x0 + radius - px, px - (x1 - radius), 0.0});
      const double qy = std::max({y0 + radius - py, py - (y1 - radius), 0.0});
      const double d = std::hypot(qx, qy) - radius;
      const double cover = Coverage(d);
      if (cover > 0) c.Blend(x, y, paint(px, py), cover);
    }
}

// Brushed metal: a vertical sheen with fine horizontal streaks of fixed-seed noise.
Canvas DrawCover() {
  constexpr int kW = 20, kH = 336;
  Canvas c(kW, kH);
  std::mt19937 random(1734);
  std::normal_distribution<double> streak(0.0, 0.035);
  std::vector<double> rows(kH);
  for (double& r : rows)
    r = streak(random);
  FillRoundedRect(c, 0.5, 0.5, kW - 0.5, kH - 0.5, 6, [&](double x, double y) {
    const double sheen = 0.30 + 0.22 * std::sin(x / kW * 3.14159);
    const double v = std::clamp(sheen + rows[static_cast<size_t>(y)], 0.0, 1.0);
    return Rgba{v * 0.92, v * 0.96, v, 1.0};
  });
  // Three grip grooves across the middle.
  for (int g = -1; g <= 1; ++g) {
    const int y = kH / 2 + g * 40;
    for (int x = 4; x < kW - 4; ++x) {
      c.Blend(x, y, Rgba{0.05, 0.06, 0.08, 1}, 0.8);
      c.Blend(x, y + 1, Rgba{0.9, 0.92, 0.95, 1}, 0.5);
    }
  }
  return c;
}

// A dial: a dark round plate, a scale arc shading from blue to red, and a needle in the red.
Canvas DrawIcon() {
  constexpr int kSize = 256;
  constexpr double kPi = 3.14159265358979;
  Canvas c(kSize, kSize);
  const double cx = kSize / 2.0, cy = kSize / 2.0;
  FillRoundedRect(c, 8, 8, kSize - 8, kSize - 8, 48, [&](double, double y) {
    const double v = 0.22 - 0.14 * y / kSize;
    return Rgba{v * 0.9, v, v * 1.2, 1.0};
  });
  // The scale: an arc from 225 deg down to -45 deg, blue to red.
  const double outer = 96, inner = 76;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double r = std::hypot(dx, dy);
      double angle = std::atan2(-dy, dx) * 180 / kPi;  // 0 east, counter-clockwise
      if (angle < -90) angle += 360;
      if (angle > 225 || angle < -45) continue;
      const double t = (225 - angle) / 270;  // 0 at the start of the scale, 1 at its end
      const double cover = std::min(Coverage(r - outer), Coverage(inner - r));
      if (cover <= 0) continue;
      c.Blend(x, y, Rgba{0.2 + 0.8 * t, 0.55 - 0.35 * t, 1.0 - 0.85 * t, 1}, cover);
    }
  // The needle, pointing into the red at 10 deg, from the hub outwards.
  const double needle = 10 * kPi / 180;
  const double ux = std::cos(needle), uy = -std::sin(needle);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double along = dx * ux + dy * uy;
      const double across = std::fabs(-dx * uy + dy * ux);
      if (along < -8 || along > 88) continue;
      const double halfWidth = 6 * (1 - std::clamp(along / 96, 0.0, 1.0)) + 1;
      c.Blend(x, y, Rgba{1, 0.95, 0.9, 1}, Coverage(across - halfWidth));
    }
  // The hub.
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const double r = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      c.Blend(x, y, Rgba{0.75, 0.78, 0.82, 1}, Coverage(r - 14));
    }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const struct {
    const char* name;
    Canvas canvas;
  } images[] = {{"cover.png", DrawCover()}, {"icon.png", DrawIcon()}};
  for (const auto& image : images) {
    const std::string path = folder + "/" + image.name;
    if (!image.canvas.Write(path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
