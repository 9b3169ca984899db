// Images through the platform's codecs: gdk-pixbuf on Linux (image_gtk.cpp),
// the Windows Imaging Component on Windows (image_win32.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "shell/result.hpp"

namespace shell::image {

struct Size {
  int width = 0, height = 0;
};

// The size that fits in max_px × max_px with the aspect kept, never larger
// than the image itself.
inline Size fit(Size size, int max_px) {
  if (size.width <= max_px && size.height <= max_px) return size;
  const double scale = static_cast<double>(max_px) / std::max(size.width, size.height);
  return {std::clamp(static_cast<int>(std::lround(size.width * scale)), 1, max_px),
          std::clamp(static_cast<int>(std::lround(size.height * scale)), 1, max_px)};
}

// `bytes` decoded and encoded as PNG, scaled down (never up) to fit in
// max_px × max_px with the aspect kept. See App::image_to_png.
Result<std::vector<unsigned char>> to_png(const std::vector<unsigned char>& bytes, int max_px);

}  // namespace shell::image
