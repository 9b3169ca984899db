// Images through the platform's codecs: gdk-pixbuf on Linux (os/posix/image_pixbuf.cpp),
// the Windows Imaging Component on Windows (os/win32/image_win32.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "shell/result.hpp"
#include "shell/stop.hpp"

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
// max_px × max_px with the aspect kept, in this process. The codecs run on
// whatever the bytes say: only the helper process calls this (image_helper.cpp).
Result<std::vector<unsigned char>> to_png(const std::vector<unsigned char>& bytes, int max_px);

// The bounds of one decoding helper process.
struct HelperLimits {
  // Linux: RLIMIT_DATA (see limit_self); Windows: the job's process memory.
  std::size_t memory_bytes = std::size_t{512} << 20;
  // Whole seconds: RLIMIT_CPU counts in seconds.
  int cpu_seconds = 3;
  // From the start to the answer, enforced by the caller.
  std::chrono::milliseconds wall{5000};
  std::size_t max_input = std::size_t{16} << 20;
};

// What App::image_to_png does: to_png in a helper process of this program
// under `limits`. The helper is killed at once when `stop` is requested or the
// wall time is over. Any thread.
Result<std::vector<unsigned char>> to_png_in_helper(const std::vector<unsigned char>& bytes, int max_px,
                                                    const StopSignal& stop, const HelperLimits& limits = {});

// The helper's side, shared by the platforms (image_helper.cpp).
namespace helper {
inline constexpr const char* flag = "--lumora-image-helper";
// The helper's arguments after the program's name.
std::vector<std::string> arguments(int max_px, const HelperLimits& limits);
// Whether a request may start a helper at all (both platforms' first step).
Status check_request(const std::vector<unsigned char>& bytes, int max_px, const StopSignal& stop,
                     const HelperLimits& limits);
// What the helper does with the bytes: the header checks, then to_png.
Result<std::vector<unsigned char>> decode(const std::vector<unsigned char>& bytes, int max_px);
// The platform's part: limits on this process, stdin and stdout.
Status limit_self(const HelperLimits& limits);
Result<std::vector<unsigned char>> read_input(std::size_t max);
bool write_output(const unsigned char* data, std::size_t size);
}  // namespace helper

}  // namespace shell::image
