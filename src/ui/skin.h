// The skin images the windows are drawn with: PNG files of data/skin built into the program
// and decoded with libpng.
#pragma once

#include <QImage>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ui::skin {

struct File {
  const char* name;  // "cover.png"
  std::span<const unsigned char> bytes;
};
// Every image built into the program.
const std::vector<File>& Files();

// Decodes a PNG file's bytes into an image with straight alpha; a null image, with one
// sentence in `error`, when the bytes are not a PNG image libpng can read.
QImage DecodePng(std::span<const unsigned char> bytes, std::string& error);
// The built-in image `name`, decoded once; a null image when there is none of that name.
const QImage& Image(std::string_view name);

}  // namespace ui::skin
