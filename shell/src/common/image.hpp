// Images through the platform's codecs: gdk-pixbuf on Linux (image_gtk.cpp),
// the Windows Imaging Component on Windows (image_win32.cpp).
#pragma once

#include <vector>

#include "shell/result.hpp"

namespace shell::image {

// `bytes` decoded and encoded as PNG, scaled down (never up) to fit in
// max_px × max_px with the aspect kept. See App::image_to_png.
Result<std::vector<unsigned char>> to_png(const std::vector<unsigned char>& bytes, int max_px);

}  // namespace shell::image
