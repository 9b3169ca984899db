// What a picture declares, from its header alone: the inputs that took the UI
// process to gigabytes or minutes are refused before any codec runs; ordinary
// pictures of each format are read with their right size; cut or
// inconsistent headers are refused; animations come down to their first frame.
#include "../src/common/image_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using shell::ImageFormat;
using shell::image::first_frame_only;
using shell::image::read_declared;
using Bytes = std::vector<unsigned char>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Real pictures, made with ImageMagick 6.9 (-strip): 3x2 PNG, baseline and
// progressive JPEG and GIF; 5x3 WebP lossy, lossless and lossy with alpha;
// 4x4 animations of two frames (WebP lossy, WebP lossy with alpha, GIF).
const Bytes real_png = from_hex(
    "89504e470d0a1a0a0000000d4948445200000003000000020103000000a7baf45900000003504c5445ff000019e209370000"
    "000c4944415408d7636060600000000400012734270a0000000049454e44ae426082");
const Bytes real_jpeg = from_hex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123251d"
    "283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffdb004301111212181518"
    "2f1a1a2f63423842636363636363636363636363636363636363636363636363636363636363636363636363636363636363"
    "6363636363636363ffc00011080002000303012200021101031101ffc4001500010100000000000000000000000000000005"
    "ffc40014100100000000000000000000000000000000ffc4001501010100000000000000000000000000000506ffc4001411"
    "0100000000000000000000000000000000ffda000c03010002110311003f008a00b5e3ffd9");
const Bytes real_progressive_jpeg = from_hex(
    "ffd8ffe000104a46494600010100000100010000ffdb00430003020202020203020202030303030406040404040408060605"
    "0609080a0a090809090a0c0f0c0a0b0e0b09090d110d0e0f101011100a0c12131210130f101010ffdb004301030303040304"
    "08040408100b090b101010101010101010101010101010101010101010101010101010101010101010101010101010101010"
    "1010101010101010ffc20011080002000303011100021101031101ffc40014000100000000000000000000000000000007ff"
    "c4001501010100000000000000000000000000000608ffda000c03010002100310000001390b54ff00ffc400141001000000"
    "00000000000000000000000000ffda00080101000105027fffc40014110100000000000000000000000000000000ffda0008"
    "010301013f017fffc40014110100000000000000000000000000000000ffda0008010201013f017fffc40014100100000000"
    "000000000000000000000000ffda0008010100063f027fffc40014100100000000000000000000000000000000ffda000801"
    "0100013f217fffda000c03010002000300000010ff00ffc40014110100000000000000000000000000000000ffda00080103"
    "01013f107fffc40014110100000000000000000000000000000000ffda0008010201013f107fffc400141001000000000000"
    "00000000000000000000ffda0008010100013f107fffd9");
const Bytes real_gif = from_hex(
    "47494638396103000200f00000ff000000000021f90400000000002c0000000003000200000202845f003b");
const Bytes real_webp_lossy = from_hex(
    "524946463c000000574542505650382030000000d001009d012a0500030002003425a00274ba01f80003b000fef0c40bff20"
    "b96175c8d7ff203fe407fc80fff8f2000000");
const Bytes real_webp_lossless = from_hex(
    "524946461c000000574542505650384c0f0000002f048000000710fd8ffe0722a2ff0100");
const Bytes real_webp_alpha = from_hex(
    "524946466000000057454250565038580a00000010000000040000020000414c50480a000000010750c088084444ff035650"
    "382030000000d001009d012a0500030002003425a00274ba01f80003b000fef0c40bff20b96175c8d7ff203fe407fc80fff8"
    "f2000000");
const Bytes real_animated_webp = from_hex(
    "52494646c000000057454250565038580a00000002000000030000030000414e494d06000000ffffffff0000414e4d464800"
    "0000000000000000030000030000640000025650382030000000d001009d012a0400040002003425a00274ba01f80003b000"
    "fef0c40bff20b96175c8d7ff203fe407fc80fff8f2000000414e4d4644000000000000000000030000030000640000005650"
    "38202c0000009401009d012a0400040000003425a00274ba00039800fef9936fff901fff901fff901fff203fe2177b203000"
    "524946463c000000574542505650382030000000d001009d012a0400040002003425a00274ba01f80003b000fef0c40bff20"
    "b96175c8d7ff203fe407fc80fff8f2000000");
const Bytes real_animated_webp_alpha = from_hex(
    "52494646d200000057454250565038580a00000012000000030000030000414e494d06000000ffffffff0000414e4d465a00"
    "000000000000000003000003000064000002414c50480a000000010750c088084444ff035650382030000000d001009d012a"
    "0400040002003425a00274ba01f80003b000fef0c40bff20b96175c8d7ff203fe407fc80fff8f2000000414e4d4644000000"
    "00000000000003000003000064000000565038202c0000009401009d012a0400040000003425a00274ba00039800fef9936f"
    "ff901fff901fff901fff203fe2177b203000524946466000000057454250565038580a00000010000000030000030000414c"
    "50480a000000010750c088084444ff035650382030000000d001009d012a0400040002003425a00274ba01f80003b000fef0"
    "c40bff20b96175c8d7ff203fe407fc80fff8f2000000");
const Bytes real_animated_gif = from_hex(
    "47494638396104000400f00000ff000000000021f904000a00000021ff0b4e45545343415045322e3003010000002c000000"
    "0004000400000204848f09050021f904000a0000002c0000000004000400800000ff0000000204848f0905003b");

// ---- Pictures built from their bytes: headers declaring what the test needs.

void put(Bytes& b, std::initializer_list<unsigned> values) {
  for (unsigned v : values) b.push_back(static_cast<unsigned char>(v));
}
void be16(Bytes& b, unsigned v) { put(b, {v >> 8 & 0xff, v & 0xff}); }
void be32(Bytes& b, std::uint32_t v) { put(b, {v >> 24, v >> 16 & 0xff, v >> 8 & 0xff, v & 0xff}); }
void le16(Bytes& b, unsigned v) { put(b, {v & 0xff, v >> 8 & 0xff}); }
void le24(Bytes& b, std::uint32_t v) { put(b, {v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff}); }
void le32(Bytes& b, std::uint32_t v) { put(b, {v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff, v >> 24}); }
void add(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  add(a, b);
  return a;
}
// Cut short by n bytes.
Bytes operator-(Bytes a, std::size_t n) {
  a.resize(a.size() - n);
  return a;
}

Bytes png(std::uint32_t width, std::uint32_t height, unsigned depth = 1, unsigned colour = 0) {
  Bytes b = text("\x89PNG\r\n\x1a\n");
  be32(b, 13);
  add(b, text("IHDR"));
  be32(b, width);
  be32(b, height);
  put(b, {depth, colour, 0, 0, 0});
  be32(b, 0);  // CRC: not read
  add(b, text(std::string_view("\0\0\0\0IEND\xae\x42\x60\x82", 12)));
  return b;
}

// A GIF of `frames` images of frame_w × frame_h (each with its graphic
// control and one LZW data block) on a width × height screen.
Bytes gif(unsigned width, unsigned height, int frames = 1, int frame_w = -1, int frame_h = -1) {
  Bytes b = text("GIF89a");
  le16(b, width);
  le16(b, height);
  put(b, {0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff});  // a global table of 2 colours
  for (int i = 0; i < frames; ++i) {
    put(b, {0x21, 0xF9, 4, 0, 10, 0, 0, 0});
    put(b, {0x2C, 0, 0, 0, 0});
    le16(b, frame_w < 0 ? width : static_cast<unsigned>(frame_w));
    le16(b, frame_h < 0 ? height : static_cast<unsigned>(frame_h));
    put(b, {0, 2, 2, 0x4C, 0x01, 0});
  }
  b.push_back(0x3B);
  return b;
}

Bytes chunk(std::string_view tag, const Bytes& payload) {
  Bytes b = text(tag);
  le32(b, static_cast<std::uint32_t>(payload.size()));
  add(b, payload);
  if (payload.size() & 1) b.push_back(0);
  return b;
}
Bytes riff(const Bytes& chunks) {
  Bytes b = text("RIFF");
  le32(b, static_cast<std::uint32_t>(4 + chunks.size()));
  add(b, text("WEBP"));
  add(b, chunks);
  return b;
}
Bytes vp8l(unsigned width, unsigned height) {
  Bytes p = {0x2f};
  le32(p, (width - 1) | (height - 1) << 14);
  put(p, {0x07, 0x00, 0x01});  // then data the reader never looks at
  return chunk("VP8L", p);
}
Bytes vp8(unsigned width, unsigned height) {
  Bytes p = {0x50, 0x02, 0x00, 0x9d, 0x01, 0x2a};
  le16(p, width);
  le16(p, height);
  put(p, {0x01, 0x02});
  return chunk("VP8 ", p);
}
Bytes vp8x(unsigned width, unsigned height, bool animated) {
  Bytes p = {static_cast<unsigned char>(animated ? 0x02 : 0x00), 0, 0, 0};
  le24(p, width - 1);
  le24(p, height - 1);
  return chunk("VP8X", p);
}
Bytes anmf(unsigned x, unsigned y, unsigned width, unsigned height, const Bytes& data) {
  Bytes p;
  le24(p, x / 2);
  le24(p, y / 2);
  le24(p, width - 1);
  le24(p, height - 1);
  le24(p, 100);
  p.push_back(0);
  add(p, data);
  return chunk("ANMF", p);
}
// An animated WebP of `frames` lossless frames covering a width × height canvas.
Bytes animated_webp(unsigned width, unsigned height, int frames) {
  Bytes c = vp8x(width, height, true);
  add(c, chunk("ANIM", Bytes(6, 0)));
  for (int i = 0; i < frames; ++i) add(c, anmf(0, 0, width, height, vp8l(width, height)));
  return riff(c);
}

// A JPEG: its frame header (SOF0 or, progressive, SOF2), then `scans` scans
// of one component, each with `data` entropy-coded bytes.
Bytes jpeg(unsigned width, unsigned height, int scans, unsigned sof = 0xC2, const Bytes& data = {}) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0};
  be16(b, 16);
  add(b, text(std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14)));
  put(b, {0xFF, sof});
  be16(b, 11);
  b.push_back(8);
  be16(b, height);
  be16(b, width);
  put(b, {1, 1, 0x11, 0});
  for (int i = 0; i < scans; ++i) {
    put(b, {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0});
    add(b, data);
  }
  put(b, {0xFF, 0xD9});
  return b;
}

bool has_tag(const Bytes& b, std::string_view tag) {
  const Bytes t = text(tag);
  return std::search(b.begin(), b.end(), t.begin(), t.end()) != b.end();
}

struct Expected {
  ImageFormat format;
  int width, height, frames;
};

void expect_declared(const Bytes& bytes, Expected e, const std::string& what) {
  auto d = read_declared(bytes);
  ASSERT_TRUE(d) << what << ": " << d.error().message;
  EXPECT_EQ(d->format, e.format) << what;
  EXPECT_EQ(d->width, e.width) << what;
  EXPECT_EQ(d->height, e.height) << what;
  EXPECT_EQ(d->frames, e.frames) << what;
}

TEST(ImageFormat, PicturesAreKnownByTheirFirstBytes) {
  using namespace std::string_literals;  // the RIFF headers hold zero bytes
  struct Case {
    std::string bytes;
    std::optional<ImageFormat> format;
  } cases[] = {
      {"\x89PNG\r\n\x1a\nrest", ImageFormat::png},
      {"\xFF\xD8\xFF\xDB", ImageFormat::jpeg},
      {"GIF89a..", ImageFormat::gif},
      {"GIF87a..", ImageFormat::gif},
      {"RIFF\x10\0\0\0WEBPVP8 "s, ImageFormat::webp},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", ImageFormat::svg},
      {"\xEF\xBB\xBF \n<?xml version='1.0'?><!-- made by hand --><svg/>", ImageFormat::svg},
      {"<!doctype html><title>Not found</title>", std::nullopt},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"\x89PNG\r\n", std::nullopt},  // cut short
      {"{\"error\":\"no such cover\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::image_format(text(c.bytes)), c.format) << c.bytes;
}

// Each picture that made the decoder take gigabytes or minutes, and their
// near kin: refused from the header, saying why.
TEST(ImageHeader, PicturesDeclaringTooMuchAreRefusedBeforeAnyPixel) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"PNG, 1-bit grey, 30000x30000", png(30000, 30000), "30000x30000, more than 16000000 pixels"},
      {"PNG, 60000x60000", png(60000, 60000), "more than 16000000 pixels"},
      {"PNG, one pixel over the limit", png(4001, 4000, 8, 2), "more than 16000000 pixels"},
      {"PNG, a line of 16000001", png(16000001, 1, 8, 6), "more than 16000000 pixels"},
      {"GIF declaring a 30000x30000 screen", gif(30000, 30000), "more than 16000000 pixels"},
      {"GIF with a 30000x30000 frame on a small screen", gif(16, 16, 1, 30000, 30000), "GIF frame declares"},
      {"WebP (VP8X) declaring 16000x16000", riff(vp8x(16000, 16000, false) + vp8l(16000, 16000)), "16000x16000"},
      {"WebP (VP8L) declaring 16000x16000", riff(vp8l(16000, 16000)), "16000x16000"},
      {"WebP (VP8) declaring 16000x16000", riff(vp8(16000, 16000)), "16000x16000"},
      {"animated WebP of 5000x5000 frames", animated_webp(5000, 5000, 3), "more than 16000000 pixels"},
      {"JPEG, progressive, 2048x2048 with 200 000 empty scans", jpeg(2048, 2048, 200'000), "more than 64 scans"},
      {"JPEG with 65 scans", jpeg(64, 64, 65, 0xC2, {0x12, 0x34}), "more than 64 scans"},
      {"JPEG, 30000x30000", jpeg(30000, 30000, 1, 0xC0), "more than 16000000 pixels"},
      {"SVG of 100000x100000", text("<svg xmlns='http://www.w3.org/2000/svg' width='100000' height='100000'/>"),
       "more than 16000000 pixels"},
      {"SVG of 200 in wide", text("<svg width='200in' height='200in'/>"), "more than 16000000 pixels"},
      {"SVG with a huge viewBox alone", text("<svg viewBox='0 0 1e9 1e9'/>"), "more than 16000000 pixels"},
  };
  for (const auto& c : cases) {
    auto d = read_declared(c.bytes);
    ASSERT_FALSE(d) << c.what;
    EXPECT_NE(d.error().message.find(c.reason), std::string::npos) << c.what << ": " << d.error().message;
    EXPECT_FALSE(first_frame_only(c.bytes)) << c.what;
  }
}

TEST(ImageHeader, OrdinaryPicturesAreReadWithTheirSize) {
  const std::string svg_ns = "xmlns='http://www.w3.org/2000/svg'";
  struct Case {
    const char* what;
    Bytes bytes;
    Expected e;
  } cases[] = {
      {"PNG", real_png, {ImageFormat::png, 3, 2, 1}},
      {"JPEG", real_jpeg, {ImageFormat::jpeg, 3, 2, 1}},
      {"progressive JPEG", real_progressive_jpeg, {ImageFormat::jpeg, 3, 2, 1}},
      {"GIF", real_gif, {ImageFormat::gif, 3, 2, 1}},
      {"WebP, lossy", real_webp_lossy, {ImageFormat::webp, 5, 3, 1}},
      {"WebP, lossless", real_webp_lossless, {ImageFormat::webp, 5, 3, 1}},
      {"WebP, lossy with alpha", real_webp_alpha, {ImageFormat::webp, 5, 3, 1}},
      {"animated WebP", real_animated_webp, {ImageFormat::webp, 4, 4, 2}},
      {"animated WebP with alpha", real_animated_webp_alpha, {ImageFormat::webp, 4, 4, 2}},
      {"animated GIF", real_animated_gif, {ImageFormat::gif, 4, 4, 2}},
      {"PNG of exactly 16 megapixels", png(4000, 4000, 16, 6), {ImageFormat::png, 4000, 4000, 1}},
      {"JPEG of 64 scans", jpeg(2048, 2048, 64, 0xC2, {0x12, 0xFF, 0x00, 0xFF, 0xD3, 0x34}), {ImageFormat::jpeg, 2048, 2048, 1}},
      {"JPEG cut in its scan data", jpeg(640, 480, 1, 0xC0, {1, 2, 3}) - 2, {ImageFormat::jpeg, 640, 480, 1}},
      {"GIF of 2000 frames", gif(300, 200, 2000), {ImageFormat::gif, 300, 200, 2000}},
      {"GIF missing its trailer", gif(300, 200, 3) - 1, {ImageFormat::gif, 300, 200, 3}},
      {"animated WebP of 300 frames at 2000x2000", animated_webp(2000, 2000, 300), {ImageFormat::webp, 2000, 2000, 300}},
      {"SVG in px", text("<svg " + svg_ns + " width='300px' height=\"200px\"/>"), {ImageFormat::svg, 300, 200, 1}},
      {"SVG unitless, fractional", text("<svg width=' 300.5 ' height='2e2'></svg>"), {ImageFormat::svg, 301, 200, 1}},
      {"SVG in mm", text("<svg width='50.8mm' height='1in'/>"), {ImageFormat::svg, 192, 96, 1}},
      {"SVG with a viewBox alone", text("<svg viewBox='0,0 640 480'/>"), {ImageFormat::svg, 640, 480, 1}},
      {"SVG in percent with a viewBox", text("<svg width='100%' height='100%' viewBox='-5 -5 64 32'/>"), {ImageFormat::svg, 64, 32, 1}},
      {"SVG with its width and a viewBox", text("<svg width='128' viewBox='0 0 64 32'/>"), {ImageFormat::svg, 128, 64, 1}},
      {"SVG without a size", text("<svg " + svg_ns + "><rect/></svg>"), {ImageFormat::svg, 512, 512, 1}},
      {"SVG in em without a viewBox", text("<svg width='2em' height='10'/>"), {ImageFormat::svg, 512, 10, 1}},
      {"SVG after its prolog", text("\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- <svg width='99999999'> -->\n"
                                    "<!DOCTYPE svg [ <!ENTITY a '>'> ]>\n<svg:svg width='20' height='10'/>"),
       {ImageFormat::svg, 20, 10, 1}},
  };
  for (const auto& c : cases) expect_declared(c.bytes, c.e, c.what);
}

// Every cut of a real picture that ends before its header does is refused:
// PNG before the end of IHDR, JPEG before its first scan's header, GIF
// before its first image's data ends, WebP anywhere (its RIFF size says how
// long it is).
TEST(ImageHeader, CutHeadersAreRefused) {
  auto sos_end = [](const Bytes& b) {
    for (std::size_t i = 0; i + 3 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == 0xDA) return i + 2 + (b[i + 2] << 8 | b[i + 3]);
    return b.size();
  };
  // ImageMagick writes a still after an animation's RIFF; a reader stops at
  // the RIFF's end.
  auto riff_end = [](const Bytes& b) { return 8 + std::size_t(b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24); };
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t header_end;
  } cases[] = {
      {"PNG", real_png, 33},
      {"JPEG", real_jpeg, sos_end(real_jpeg)},
      {"progressive JPEG", real_progressive_jpeg, sos_end(real_progressive_jpeg)},
      {"GIF", real_gif, real_gif.size() - 1},
      {"animated GIF", real_animated_gif, 0x3f},
      {"WebP, lossy", real_webp_lossy, real_webp_lossy.size()},
      {"WebP, lossless", real_webp_lossless, real_webp_lossless.size()},
      {"WebP with alpha", real_webp_alpha, real_webp_alpha.size()},
      {"animated WebP", real_animated_webp, riff_end(real_animated_webp)},
      {"animated WebP with alpha", real_animated_webp_alpha, riff_end(real_animated_webp_alpha)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(read_declared(c.bytes)) << c.what;
    for (std::size_t n = 0; n < c.header_end; ++n) {
      const Bytes cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(read_declared(cut)) << c.what << " cut to " << n << " bytes";
      EXPECT_FALSE(first_frame_only(cut)) << c.what << " cut to " << n << " bytes";
    }
  }
}

TEST(ImageHeader, InconsistentHeadersAreRefused) {
  Bytes png_long_ihdr = png(3, 2);
  png_long_ihdr[11] = 14;
  Bytes jpeg_two_frames = jpeg(8, 8, 1, 0xC0);
  jpeg_two_frames.insert(jpeg_two_frames.begin() + 20, {0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0});
  Bytes jpeg_scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0, 0xFF, 0xD9};
  Bytes jpeg_no_frame = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xD9};
  Bytes gif_unknown_block = gif(4, 4) - 1 + Bytes{0x99, 0x3B};
  Bytes webp_riff_too_long = real_webp_lossy;
  webp_riff_too_long[4] += 2;
  struct Case {
    const char* what;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"not a picture", text("<!doctype html><p>Sign in"), "not a picture"},
      {"PNG of width 0", png(0, 10), "size of 0"},
      {"PNG, 16-bit palette", png(3, 2, 16, 3), "inconsistent"},
      {"PNG, 1-bit colour", png(3, 2, 1, 2), "inconsistent"},
      {"PNG, IHDR of 14 bytes", png_long_ihdr, "IHDR"},
      {"PNG, width over 2^31", png(0x80000000u, 1, 8, 0), "inconsistent"},
      {"JPEG, height left to a DNL marker", jpeg(8, 0, 1, 0xC0), "size of 0"},
      {"JPEG with two frame headers", jpeg_two_frames, "two frame headers"},
      {"JPEG, a scan before its frame", jpeg_scan_first, "scan before"},
      {"JPEG without a frame header", jpeg_no_frame, "no frame header"},
      {"JPEG without a scan", jpeg(8, 8, 0, 0xC0), "no scan"},
      {"GIF, screen of 0", gif(0, 0), "size of 0"},
      {"GIF, a frame of 0", gif(8, 8, 1, 8, 0), "size of 0"},
      {"GIF, an unknown block", gif_unknown_block, "unknown block"},
      {"WebP, RIFF longer than the bytes", webp_riff_too_long, "cut short"},
      {"WebP, VP8X canvas and bitstream differ", riff(vp8x(64, 64, false) + vp8l(32, 32)), "differs from its canvas"},
      {"WebP, VP8L without its signature", riff(Bytes{'V', 'P', '8', 'L', 5, 0, 0, 0, 0x2e, 0, 0, 0, 0, 0}),
       "inconsistent"},
      {"WebP, animated without a frame", riff(vp8x(8, 8, true) + chunk("ANIM", Bytes(6, 0))), "no frame"},
      {"WebP, a frame outside its canvas", riff(vp8x(8, 8, true) + anmf(4, 0, 8, 8, vp8l(8, 8))), "outside its canvas"},
      {"WebP, a frame's bitstream unlike its header", riff(vp8x(8, 8, true) + anmf(0, 0, 8, 8, vp8l(800, 800))),
       "differs from its header"},
      {"WebP, a frame without a bitstream", riff(vp8x(8, 8, true) + anmf(0, 0, 8, 8, chunk("XYZW", Bytes(4, 0)))),
       "no bitstream"},
      {"SVG whose root is another element", text("<svg-like width='1'/>"), "not <svg>"},
      {"SVG sized by character references", text("<svg width='&#49;00000' height='1'/>"), "references"},
      {"SVG giving its width twice", text("<svg width='10' height='10' width='99999'/>"), "twice"},
      {"SVG with a viewBox of three numbers", text("<svg viewBox='0 0 10'/>"), "four numbers"},
      {"SVG with an empty viewBox", text("<svg viewBox='0 0 0 10'/>"), "size of 0"},
      {"SVG of negative width", text("<svg width='-10' height='10'/>"), "size of 0"},
      {"SVG with an unknown unit", text("<svg width='10furlong' height='10'/>"), "unknown unit"},
      {"SVG whose root never closes", text("<svg width='10' height='10'"), "cut short"},
      {"SVG whose comment never closes", text("<!-- <svg width='10' height='10'/>"), "cut short"},
  };
  for (const auto& c : cases) {
    auto d = read_declared(c.bytes);
    ASSERT_FALSE(d) << c.what;
    EXPECT_NE(d.error().message.find(c.reason), std::string::npos) << c.what << ": " << d.error().message;
  }
}

// Animations come down to their first frame, a picture of its own that reads
// as a still of the same size; stills come back unchanged.
TEST(ImageHeader, AnimationsComeDownToTheirFirstFrame) {
  struct Case {
    const char* what;
    Bytes bytes;
    Expected still;
    std::size_t at_most;  // bytes in the still
  } cases[] = {
      {"animated GIF", real_animated_gif, {ImageFormat::gif, 4, 4, 1}, 60},
      {"GIF of 100 000 frames", gif(2000, 2000, 100'000), {ImageFormat::gif, 2000, 2000, 1}, 50},
      {"animated WebP", real_animated_webp, {ImageFormat::webp, 4, 4, 1}, 80},
      {"animated WebP with alpha", real_animated_webp_alpha, {ImageFormat::webp, 4, 4, 1}, 120},
      {"animated WebP of 300 frames at 2000x2000", animated_webp(2000, 2000, 300), {ImageFormat::webp, 2000, 2000, 1}, 40},
  };
  for (const auto& c : cases) {
    auto still = first_frame_only(c.bytes);
    ASSERT_TRUE(still) << c.what << ": " << still.error().message;
    expect_declared(*still, c.still, c.what);
    EXPECT_LE(still->size(), c.at_most) << c.what;
    EXPECT_FALSE(has_tag(*still, "ANMF") || has_tag(*still, "ANIM") || has_tag(*still, "NETSCAPE2.0")) << c.what;
  }

  // The GIF keeps its screen, its colours and the first image's control (its
  // transparency and delay).
  const Bytes gif_still = *first_frame_only(real_animated_gif);
  EXPECT_EQ(Bytes(gif_still.begin(), gif_still.begin() + 19), Bytes(real_animated_gif.begin(), real_animated_gif.begin() + 19));
  EXPECT_TRUE(has_tag(gif_still, std::string_view("\x21\xF9\x04", 3)));
  EXPECT_EQ(gif_still.back(), 0x3B);

  // A WebP frame with alpha keeps it: a VP8X still that says so, its ALPH,
  // then the VP8 bitstream.
  const Bytes webp_still = *first_frame_only(real_animated_webp_alpha);
  ASSERT_GE(webp_still.size(), 30u);
  EXPECT_EQ(std::string(webp_still.begin() + 12, webp_still.begin() + 16), "VP8X");
  EXPECT_EQ(webp_still[20], 0x10);
  EXPECT_EQ(std::string(webp_still.begin() + 30, webp_still.begin() + 34), "ALPH");
  EXPECT_TRUE(has_tag(webp_still, "VP8 "));

  // A first frame that leaves part of the canvas to the background is not
  // the picture on its own.
  const Bytes corner = riff(vp8x(8, 8, true) + anmf(0, 0, 4, 4, vp8l(4, 4)) + anmf(0, 0, 8, 8, vp8l(8, 8)));
  ASSERT_TRUE(read_declared(corner));
  auto refused = first_frame_only(corner);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("does not cover"), std::string::npos) << refused.error().message;

  for (const Bytes* still : {&real_png, &real_jpeg, &real_progressive_jpeg, &real_gif, &real_webp_lossy, &real_webp_alpha}) {
    auto same = first_frame_only(*still);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *still);
  }
}

}  // namespace
