// Small pictures that cost a decoder far more than their size: each declares
// a huge picture, many frames or many scans, or asks for endless work. Made
// on the spot by the tests (and by tests/e2e's cover_fixtures) instead of
// being kept as files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

using Bytes = std::vector<unsigned char>;

inline void put16le(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v & 0xFF));
  b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}
inline void put24le(Bytes& b, unsigned v) {
  put16le(b, v & 0xFFFF);
  b.push_back(static_cast<unsigned char>((v >> 16) & 0xFF));
}
inline void put32le(Bytes& b, unsigned v) {
  put16le(b, v & 0xFFFF);
  put16le(b, v >> 16);
}
inline void put16be(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
  b.push_back(static_cast<unsigned char>(v & 0xFF));
}
inline void put32be(Bytes& b, unsigned v) {
  put16be(b, v >> 16);
  put16be(b, v & 0xFFFF);
}
inline void append(Bytes& b, const std::string& s) {
  for (char c : s) b.push_back(static_cast<unsigned char>(c));
}

inline void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put32be(out, static_cast<unsigned>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32be(out, static_cast<unsigned>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A 1-bit grey PNG of width × height, every pixel black: its rows deflate to
// almost nothing (30000² is some 110 KB).
inline Bytes png(unsigned width, unsigned height) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  const Bytes row(1 + (width + 7) / 8, 0);  // filter byte, then the bits
  z_stream z{};
  deflateInit(&z, 9);
  Bytes idat;
  unsigned char buffer[1 << 16];
  for (unsigned y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = const_cast<unsigned char*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.insert(idat.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  png_chunk(out, "IDAT", idat);
  png_chunk(out, "IEND", {});
  return out;
}

// A GIF whose screen and one frame are width × height, with no pixels in it.
inline Bytes gif(unsigned width, unsigned height) {
  Bytes out;
  append(out, "GIF89a");
  put16le(out, width);
  put16le(out, height);
  out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // two colours
  out.push_back(0x2C);
  put16le(out, 0);
  put16le(out, 0);
  put16le(out, width);
  put16le(out, height);
  out.push_back(0);
  // LZW with 2-bit codes: clear (4), end (5) in 3 bits each.
  out.insert(out.end(), {2, 1, 0x2C, 0, 0x3B});
  return out;
}

// VP8L (lossless) of one colour: every prefix code has one symbol, so no
// pixel costs a bit and any size fits in a few bytes.
inline Bytes vp8l_solid(unsigned width, unsigned height) {
  Bytes out;
  std::uint64_t bits = 0;
  int count = 0;
  auto put = [&](std::uint64_t value, int n) {
    bits |= value << count;
    count += n;
  };
  put(0x2F, 8);
  put(width - 1, 14);
  put(height - 1, 14);
  put(0, 1);  // no alpha
  put(0, 3);  // version
  put(0, 1);  // no transform
  put(0, 1);  // no colour cache
  put(0, 1);  // no meta prefix codes
  // Green, red, blue, alpha, distance: simple, one symbol, 1-bit symbol 0.
  for (int i = 0; i < 5; ++i) put(0b0001, 4);
  for (int i = 0; i < count; i += 8) out.push_back(static_cast<unsigned char>((bits >> i) & 0xFF));
  return out;
}

inline void riff_chunk(Bytes& out, const char* type, const Bytes& data) {
  out.insert(out.end(), type, type + 4);
  put32le(out, static_cast<unsigned>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2) out.push_back(0);
}

inline Bytes riff_webp(const Bytes& chunks) {
  Bytes out;
  append(out, "RIFF");
  put32le(out, static_cast<unsigned>(chunks.size() + 4));
  append(out, "WEBP");
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

inline Bytes webp(unsigned width, unsigned height) {
  Bytes chunks;
  riff_chunk(chunks, "VP8L", vp8l_solid(width, height));
  return riff_webp(chunks);
}

// An animated WebP of `frames` frames of width × height each.
inline Bytes animated_webp(unsigned width, unsigned height, unsigned frames) {
  Bytes chunks, vp8x, anim;
  vp8x.push_back(0x02);  // animation
  vp8x.insert(vp8x.end(), {0, 0, 0});
  put24le(vp8x, width - 1);
  put24le(vp8x, height - 1);
  riff_chunk(chunks, "VP8X", vp8x);
  put32le(anim, 0);
  put16le(anim, 0);
  riff_chunk(chunks, "ANIM", anim);
  Bytes frame;
  put24le(frame, 0);
  put24le(frame, 0);
  put24le(frame, width - 1);
  put24le(frame, height - 1);
  put24le(frame, 100);
  frame.push_back(0);
  riff_chunk(frame, "VP8L", vp8l_solid(width, height));
  for (unsigned i = 0; i < frames; ++i) riff_chunk(chunks, "ANMF", frame);
  return riff_webp(chunks);
}

// A grey progressive JPEG of width × height (multiples of 8): one DC scan,
// then `scans` AC scans that each say "no coefficients" in a few bytes, and
// each of which a progressive decoder renders the whole picture for.
inline Bytes progressive_jpeg(unsigned width, unsigned height, unsigned scans) {
  Bytes out{0xFF, 0xD8};
  out.insert(out.end(), {0xFF, 0xDB, 0, 67, 0});
  out.insert(out.end(), 64, 1);
  out.insert(out.end(), {0xFF, 0xC2, 0, 11, 8});
  put16be(out, height);
  put16be(out, width);
  out.insert(out.end(), {1, 1, 0x11, 0});
  // DC: one code '0' for category 0; AC: one code '0' for EOB14 (a run of
  // 2^14 + 14 more bits of blocks).
  for (unsigned char table : {0x00, 0x10}) {
    out.insert(out.end(), {0xFF, 0xC4, 0, 20, table, 1});
    out.insert(out.end(), 15, 0);
    out.push_back(table == 0x00 ? 0x00 : 0xE0);
  }
  const unsigned blocks = (width / 8) * (height / 8);
  out.insert(out.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0});
  out.insert(out.end(), (blocks + 7) / 8, 0);  // every block's DC difference 0
  // The AC scans' data: EOB runs of at most 32767 blocks covering them all.
  Bytes ac;
  std::uint32_t acc = 0;
  int count = 0;
  auto put = [&](unsigned value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((value >> i) & 1);
      if (++count == 8) {
        ac.push_back(static_cast<unsigned char>(acc));
        if (acc == 0xFF) ac.push_back(0);
        acc = 0;
        count = 0;
      }
    }
  };
  for (unsigned left = blocks; left > 0;) {
    // EOB14 only: each run from 2^14 to 2^15 - 1, none leaving less than 2^14.
    unsigned run = left > 32767 ? 32767 : left;
    if (left - run > 0 && left - run < 16384) run = left - 16384;
    if (run < 16384) run = 16384;
    put(0, 1);
    put(run - 16384, 14);
    left -= run < left ? run : left;
  }
  if (count) put((1u << (8 - count)) - 1, 8 - count);  // padded with ones
  for (unsigned i = 0; i < scans; ++i) {
    out.insert(out.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0});
    out.insert(out.end(), ac.begin(), ac.end());
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// An SVG whose filter takes a renderer minutes at cover size.
inline Bytes turbulent_svg() {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" height=\"512\">"
      "<filter id=\"f\"><feTurbulence baseFrequency=\"0.01\" numOctaves=\"100000\"/></filter>"
      "<rect width=\"512\" height=\"512\" filter=\"url(#f)\"/></svg>";
  return Bytes(svg.begin(), svg.end());
}

}  // namespace hostile
