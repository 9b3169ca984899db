// The image helper's own side: limits first, then the bytes on stdin, the
// picture (or the error) on stdout. Exit 0: a PNG follows; 1: an error text.
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "image.hpp"
#include "image_header.hpp"
#include "shell/image_helper.hpp"

namespace shell::image {
namespace helper {

std::vector<std::string> arguments(int max_px, const HelperLimits& limits) {
  return {flag, std::to_string(max_px), std::to_string(limits.memory_bytes), std::to_string(limits.cpu_seconds),
          std::to_string(limits.max_input)};
}

Status check_request(const std::vector<unsigned char>& bytes, int max_px, const StopSignal& stop,
                     const HelperLimits& limits) {
  if (max_px < 1) return fail("image: no room for the picture");
  if (bytes.empty()) return fail("image: no bytes");
  if (bytes.size() > limits.max_input) return fail("image: the picture is too large");
  if (stop.stop_requested()) return fail("image: the program is ending");
  return {};
}

Result<std::vector<unsigned char>> decode(const std::vector<unsigned char>& bytes, int max_px) {
  // The header first: a picture that declares too much never reaches a codec,
  // and an animation reaches it as its first frame alone.
  if (auto declared = read_declared(bytes); !declared) return fail(declared.error().message);
  auto still = first_frame_only(bytes);
  if (!still) return fail(still.error().message);
  return to_png(*still, max_px);
}

}  // namespace helper

namespace {

template <class T>
bool number(const char* text, T& out) {
  const std::string_view s(text);
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
  return error == std::errc() && end == s.data() + s.size() && out > 0;
}

int say(std::string_view text, int code) {
  (void)helper::write_output(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return code;
}

}  // namespace

std::optional<int> helper_main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], helper::flag) != 0) return std::nullopt;
  int max_px = 0;
  HelperLimits limits;
  if (argc != 6 || !number(argv[2], max_px) || !number(argv[3], limits.memory_bytes) ||
      !number(argv[4], limits.cpu_seconds) || !number(argv[5], limits.max_input))
    return say("image: the helper was started wrongly", 2);
  // Before a byte of the picture is read.
  if (auto limited = helper::limit_self(limits); !limited) return say(limited.error().message, 2);
  auto bytes = helper::read_input(limits.max_input);
  if (!bytes) return say(bytes.error().message, 1);
  auto png = helper::decode(*bytes, max_px);
  if (!png) return say(png.error().message, 1);
  return helper::write_output(png->data(), png->size()) ? 0 : 1;
}

}  // namespace shell::image
