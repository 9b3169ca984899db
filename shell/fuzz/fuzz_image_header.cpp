// A cover's header, on any bytes: reading what it declares and cutting it to
// its first frame never crash, read out of bounds or loop for long; whatever
// is declared is within the limits; a first frame is a still picture that
// reads as the same format and size, and reducing it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../src/common/image_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::image;
  const std::span<const unsigned char> bytes(data, size);
  auto declared = read_declared(bytes);
  auto still = first_frame_only(bytes);
  if (!declared) {
    if (still) std::abort();  // the reduction checks what the reading checks
    return 0;
  }
  if (declared->width < 1 || declared->height < 1 ||
      static_cast<long long>(declared->width) * declared->height > max_picture_pixels || declared->frames < 0)
    std::abort();
  if (!still) return 0;  // an animation whose first frame leaves part of its canvas
  auto again = read_declared(*still);
  if (!again || again->format != declared->format || again->width != declared->width ||
      again->height != declared->height || again->frames != 1)
    std::abort();
  auto twice = first_frame_only(*still);
  if (!twice || *twice != *still) std::abort();
  return 0;
}
