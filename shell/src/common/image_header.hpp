// What a picture declares about itself, read from its header alone, before
// any codec sees it: the decoder's memory and time follow from the declared
// size and frame count, so a picture that declares too much is refused here.
// Platform-neutral; the cover decoder's helper process calls it first.
#pragma once

#include <span>
#include <vector>

#include "shell/image_format.hpp"
#include "shell/result.hpp"

namespace shell::image {

struct Declared {
  ImageFormat format = ImageFormat::png;
  int width = 0;
  int height = 0;
  // 1 for a still picture; more for an animation of that many frames; 0 for
  // an animation whose frames are not counted from the header.
  int frames = 1;
};

// The most pixels a picture (and each of its frames) may declare.
inline constexpr long long max_picture_pixels = 16'000'000;
// The most scans a JPEG may hold: a progressive one has about ten; each scan
// makes the decoder pass over the whole picture again.
inline constexpr int max_jpeg_scans = 64;
// An SVG without a size of its own (none given, or only in relative units,
// and no viewBox) is declared this wide and high; the renderer fits it.
inline constexpr int svg_default_size = 512;

// The picture's declared format, size and frame count from its header alone,
// no pixels. Fails, saying why, for bytes no supported format starts with, a
// truncated or inconsistent header, a size of 0, more than max_picture_pixels
// (the picture or any frame), or a JPEG of more than max_jpeg_scans scans.
// PNG: IHDR (an APNG's extra frames are not decoded, so 1 frame). JPEG: the
// markers walked to the end, its SOFn. GIF: the logical screen and every
// image descriptor, the frames counted. WebP: VP8, VP8L or VP8X with its
// ANMF frames counted. SVG: the root element's width, height and viewBox,
// in px (other absolute units at 96 per inch).
Result<Declared> read_declared(std::span<const unsigned char> bytes);

// The same picture reduced to its first frame where it animates (GIF: the
// header, global colour table, the first image with its graphic control and
// the trailer; animated WebP: a still WebP of the first frame), the bytes
// unchanged otherwise. Fails where read_declared() fails, and for an animated
// WebP whose first frame does not cover its canvas.
Result<std::vector<unsigned char>> first_frame_only(std::span<const unsigned char> bytes);

}  // namespace shell::image
