/*
 * Decodes the built-in PNG skin files with libpng's simplified API into ARGB32 QImages and caches
 * each one by name. Image looks the name up under a mutex, decodes from Files() on the first
 * request and returns a reference to the map entry, which stays valid because std::map never moves
 * its nodes.
 */
#include "ui/skin.h"

#include <png.h>

#include <bit>
#include <map>
#include <mutex>

namespace ui::skin {

QImage DecodePng(std::span<const unsigned char> bytes, std::string& error) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    error = std::string("not a PNG image: ") + png.message;
    return {};
  }
  // QImage's 32-bit ARGB is a native-endian 0xAARRGGBB word: B, G, R, A in memory on a
  // little-endian machine, A, R, G, B on a big-endian one.
  png.format = std::endian::native == std::endian::little ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  QImage image(static_cast<int>(png.width), static_cast<int>(png.height), QImage::Format_ARGB32);
  if (image.isNull()) {
    png_image_free(&png);
    error = "the PNG image is too large";
    return {};
  }
  if (!png_image_finish_read(&png, nullptr, image.bits(),
                             static_cast<png_int_32>(image.bytesPerLine()), nullptr)) {
    error = std::string("the PNG image is damaged: ") + png.message;
    return {};
  }
  return image;
}

const QImage& Image(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, QImage, std::less<>> decoded;
  static const QImage none;
  const std::lock_guard lock(mutex);
  if (const auto it = decoded.find(name); it != decoded.end()) return it->second;
  for (const File& f : Files()) {
    if (name != f.name) continue;
    std::string error;
    // A failed decode is cached too, as a null image with its error dropped, so a damaged file is
    // decoded only once.
    return decoded.emplace(std::string(name), DecodePng(f.bytes, error)).first->second;
  }
  // Unknown names are not cached: each call scans Files() again.
  return none;
}

}  // namespace ui::skin
