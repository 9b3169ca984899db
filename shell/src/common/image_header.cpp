#include "image_header.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

namespace {

using Bytes = std::span<const unsigned char>;

bool starts_with(Bytes bytes, std::size_t at, std::string_view prefix) {
  return bytes.size() >= at && bytes.size() - at >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

std::size_t skip_xml_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  return i;
}

}  // namespace

std::optional<ImageFormat> image_format(std::span<const unsigned char> bytes) {
  if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (starts_with(bytes, 0, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (starts_with(bytes, 0, "GIF87a") || starts_with(bytes, 0, "GIF89a")) return ImageFormat::gif;
  if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) return ImageFormat::webp;
  // SVG is XML: markup from the first character (after a byte-order mark and
  // white space) and an <svg element early on, past any declaration, comment
  // or doctype.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t i = skip_xml_space(text, starts_with(bytes, 0, "\xEF\xBB\xBF") ? 3 : 0);
  if (i < text.size() && text[i] == '<' && text.substr(i, 4096).find("<svg") != std::string_view::npos)
    return ImageFormat::svg;
  return std::nullopt;
}

namespace image {

namespace {

using Bytes = std::span<const unsigned char>;

std::uint32_t be16(Bytes b, std::size_t at) { return static_cast<std::uint32_t>(b[at]) << 8 | b[at + 1]; }
std::uint32_t be32(Bytes b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(Bytes b, std::size_t at) { return static_cast<std::uint32_t>(b[at + 1]) << 8 | b[at]; }
std::uint32_t le24(Bytes b, std::size_t at) { return static_cast<std::uint32_t>(b[at + 2]) << 16 | le16(b, at); }
std::uint32_t le32(Bytes b, std::size_t at) { return static_cast<std::uint32_t>(b[at + 3]) << 24 | le24(b, at); }

bool tag_is(Bytes b, std::size_t at, std::string_view tag) {
  return b.size() >= at + 4 && std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                                          [](char a, unsigned char c) { return static_cast<unsigned char>(a) == c; });
}

// A size the decoders may be given: at least 1×1, at most max_picture_pixels.
Status check_size(const char* what, long long width, long long height) {
  if (width <= 0 || height <= 0) return fail(std::string("image: the ") + what + " declares a size of 0");
  if (width > max_picture_pixels || height > max_picture_pixels || width * height > max_picture_pixels)
    return fail(std::string("image: the ") + what + " declares " + std::to_string(width) + "x" + std::to_string(height) +
                ", more than " + std::to_string(max_picture_pixels) + " pixels");
  return {};
}

Result<Declared> declared(ImageFormat format, long long width, long long height, int frames, const char* what) {
  if (auto ok = check_size(what, width, height); !ok) return Unexpected<Error>{ok.error()};
  return Declared{format, static_cast<int>(width), static_cast<int>(height), frames};
}

// ---- PNG: the IHDR chunk, first after the signature.

Result<Declared> read_png(Bytes b) {
  if (b.size() < 8 + 8 + 13 + 4) return fail("image: the PNG header is cut short");  // IHDR with its CRC
  if (be32(b, 8) != 13 || !tag_is(b, 12, "IHDR")) return fail("image: the PNG does not start with its IHDR chunk");
  const std::uint32_t width = be32(b, 16), height = be32(b, 20);
  const unsigned depth = b[24], colour = b[25];
  bool depth_fits = false;
  switch (colour) {
    case 0: depth_fits = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: depth_fits = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: depth_fits = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!depth_fits || b[26] != 0 || b[27] != 0 || b[28] > 1) return fail("image: the PNG header is inconsistent");
  if (width > 0x7fffffffu || height > 0x7fffffffu) return fail("image: the PNG header is inconsistent");
  return declared(ImageFormat::png, width, height, 1, "PNG");
}

// ---- JPEG: every marker to the end, the frame header's size and the scans
// counted (a scan's entropy-coded data runs to the next marker that is not a
// stuffed 0xFF00 or a restart).

Result<Declared> read_jpeg(Bytes b) {
  std::size_t at = 2;  // past SOI
  std::optional<Declared> frame;
  int scans = 0;
  for (;;) {
    if (at >= b.size()) break;
    if (b[at] != 0xFF) return fail("image: the JPEG has data where a marker belongs");
    while (at < b.size() && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) break;
    const unsigned marker = b[at++];
    if (marker == 0xD9) break;                                    // EOI
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (marker == 0xD8 || marker == 0x00) return fail("image: the JPEG has a misplaced marker");
    if (b.size() - at < 2) return fail("image: the JPEG header is cut short");
    const std::size_t length = be16(b, at);
    if (length < 2 || b.size() - at < length) return fail("image: the JPEG header is cut short");
    const Bytes segment = b.subspan(at + 2, length - 2);
    at += length;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (frame) return fail("image: the JPEG has two frame headers");
      if (segment.size() < 6) return fail("image: the JPEG frame header is cut short");
      const unsigned components = segment[5];
      if (components < 1 || components > 4 || segment.size() != 6 + 3 * components)
        return fail("image: the JPEG frame header is inconsistent");
      auto d = declared(ImageFormat::jpeg, be16(segment, 3), be16(segment, 1), 1, "JPEG");
      if (!d) return d;
      frame = *d;
    } else if (marker == 0xDA) {
      if (!frame) return fail("image: the JPEG has a scan before its frame header");
      if (++scans > max_jpeg_scans)
        return fail("image: the JPEG has more than " + std::to_string(max_jpeg_scans) + " scans");
      // The entropy-coded data, to the next real marker.
      while (at < b.size()) {
        if (b[at] != 0xFF) {
          ++at;
          continue;
        }
        std::size_t next = at + 1;
        while (next < b.size() && b[next] == 0xFF) ++next;
        if (next < b.size() && (b[next] == 0x00 || (b[next] >= 0xD0 && b[next] <= 0xD7))) {
          at = next + 1;
          continue;
        }
        at = next - 1;  // the last 0xFF before the marker
        break;
      }
    }
  }
  if (!frame) return fail("image: the JPEG has no frame header");
  if (scans == 0) return fail("image: the JPEG has no scan");
  return *frame;
}

// ---- GIF: the logical screen, then blocks to the trailer.

struct GifImage {
  std::size_t start = 0, end = 0;  // the image descriptor to the end of its data
  std::optional<std::pair<std::size_t, std::size_t>> control;  // its graphic control extension
};

// Past a chain of data sub-blocks starting at `at`; nothing when cut short.
std::optional<std::size_t> skip_sub_blocks(Bytes b, std::size_t at) {
  while (at < b.size()) {
    const std::size_t n = b[at];
    if (n == 0) return at + 1;
    if (b.size() - at - 1 < n) return std::nullopt;
    at += 1 + n;
  }
  return std::nullopt;
}

struct GifWalk {
  Declared declared;
  std::size_t header_end = 0;  // after the global colour table
  GifImage first;
};

Result<GifWalk> walk_gif(Bytes b) {
  if (b.size() < 13) return fail("image: the GIF header is cut short");
  GifWalk walk;
  const long long width = le16(b, 6), height = le16(b, 8);
  if (auto ok = check_size("GIF", width, height); !ok) return Unexpected<Error>{ok.error()};
  std::size_t at = 13;
  if (b[10] & 0x80) at += 3u * (2u << (b[10] & 7));
  if (at > b.size()) return fail("image: the GIF header is cut short");
  walk.header_end = at;
  int frames = 0;
  std::optional<std::pair<std::size_t, std::size_t>> control;
  while (at < b.size() && b[at] != 0x3B) {
    const unsigned kind = b[at];
    if (kind == 0x21) {
      if (b.size() - at < 2) return fail("image: the GIF is cut short in an extension");
      auto end = skip_sub_blocks(b, at + 2);
      if (!end) {
        if (frames > 0) break;  // a cut tail: the frames before it stand
        return fail("image: the GIF is cut short in an extension");
      }
      if (b[at + 1] == 0xF9) control = std::pair{at, *end};
      at = *end;
    } else if (kind == 0x2C) {
      if (b.size() - at < 11) {
        if (frames > 0) break;
        return fail("image: the GIF is cut short in an image descriptor");
      }
      if (auto ok = check_size("GIF frame", le16(b, at + 5), le16(b, at + 7)); !ok) return Unexpected<Error>{ok.error()};
      std::size_t data = at + 10;
      if (b[at + 9] & 0x80) data += 3u * (2u << (b[at + 9] & 7));
      std::optional<std::size_t> end;
      if (data < b.size()) end = skip_sub_blocks(b, data + 1);  // past the LZW code size
      if (!end) {
        if (frames > 0) break;
        return fail("image: the GIF is cut short in its first image");
      }
      if (frames == 0) walk.first = {at, *end, control};
      if (frames < 0x7fffffff) ++frames;
      control.reset();
      at = *end;
    } else {
      return fail("image: the GIF has an unknown block");
    }
  }
  if (frames == 0) return fail("image: the GIF has no image");
  walk.declared = {ImageFormat::gif, static_cast<int>(width), static_cast<int>(height), frames};
  return walk;
}

// ---- WebP: the RIFF chunks.

struct Chunk {
  std::size_t start = 0;  // the chunk header
  std::size_t size = 0;   // the payload's, unpadded
};

// The chunks of `b` from `at` to `end`, each whole; nothing when one is cut.
std::optional<std::vector<Chunk>> chunks_of(Bytes b, std::size_t at, std::size_t end) {
  std::vector<Chunk> out;
  while (at < end) {
    if (end - at < 8) return std::nullopt;
    const std::size_t size = le32(b, at + 4);
    if (end - at - 8 < size) return std::nullopt;
    out.push_back({at, size});
    at += 8 + size + (size & 1);
  }
  return out;
}

// A VP8 or VP8L bitstream's own size, from its first bytes.
Result<std::pair<long long, long long>> bitstream_size(Bytes b, const Chunk& c) {
  const Bytes p = b.subspan(c.start + 8, c.size);
  if (tag_is(b, c.start, "VP8 ")) {
    if (p.size() < 10) return fail("image: the WebP's VP8 header is cut short");
    if ((p[0] & 1) != 0 || p[3] != 0x9d || p[4] != 0x01 || p[5] != 0x2a)
      return fail("image: the WebP's VP8 header is inconsistent");
    return std::pair<long long, long long>{le16(p, 6) & 0x3fff, le16(p, 8) & 0x3fff};
  }
  if (tag_is(b, c.start, "VP8L")) {
    if (p.size() < 5) return fail("image: the WebP's VP8L header is cut short");
    const std::uint32_t bits = le32(p, 1);
    if (p[0] != 0x2f || (bits >> 29) != 0) return fail("image: the WebP's VP8L header is inconsistent");
    return std::pair<long long, long long>{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  return fail("image: the WebP has no VP8 or VP8L bitstream where one belongs");
}

struct WebpFrame {
  long long x = 0, y = 0, width = 0, height = 0;
  std::optional<Chunk> alpha;
  Chunk bitstream;
};

struct WebpWalk {
  Declared declared;
  std::optional<WebpFrame> first;  // of an animation
};

// The image data of a frame (or of a still VP8X picture): an optional ALPH,
// then its bitstream; chunks it does not know are skipped.
Result<std::pair<std::optional<Chunk>, Chunk>> frame_data(Bytes b, const std::vector<Chunk>& chunks) {
  std::optional<Chunk> alpha;
  for (const Chunk& c : chunks) {
    if (tag_is(b, c.start, "ALPH")) {
      if (!alpha) alpha = c;
    } else if (tag_is(b, c.start, "VP8 ") || tag_is(b, c.start, "VP8L")) {
      return std::pair{tag_is(b, c.start, "VP8L") ? std::nullopt : alpha, c};
    }
  }
  return fail("image: the WebP has no bitstream");
}

Result<WebpWalk> walk_webp(Bytes b) {
  if (b.size() < 12 + 8) return fail("image: the WebP header is cut short");
  const std::size_t riff = le32(b, 4);
  if (riff < 4 || b.size() - 8 < riff) return fail("image: the WebP is cut short");
  const auto chunks = chunks_of(b, 12, 8 + riff);
  if (!chunks || chunks->empty()) return fail("image: the WebP is cut short");
  const Chunk& head = chunks->front();
  WebpWalk walk;
  if (!tag_is(b, head.start, "VP8X")) {
    auto size = bitstream_size(b, head);
    if (!size) return Unexpected<Error>{size.error()};
    auto d = declared(ImageFormat::webp, size->first, size->second, 1, "WebP");
    if (!d) return Unexpected<Error>{d.error()};
    walk.declared = *d;
    return walk;
  }
  if (head.size < 10) return fail("image: the WebP's VP8X header is cut short");
  const Bytes x = b.subspan(head.start + 8, head.size);
  const long long width = le24(x, 4) + 1ll, height = le24(x, 7) + 1ll;
  if (auto ok = check_size("WebP", width, height); !ok) return Unexpected<Error>{ok.error()};
  const bool animated = (x[0] & 0x02) != 0;
  const std::vector<Chunk> rest(chunks->begin() + 1, chunks->end());
  if (!animated) {
    auto data = frame_data(b, rest);
    if (!data) return Unexpected<Error>{data.error()};
    auto size = bitstream_size(b, data->second);
    if (!size) return Unexpected<Error>{size.error()};
    if (size->first != width || size->second != height) return fail("image: the WebP's bitstream differs from its canvas");
    walk.declared = {ImageFormat::webp, static_cast<int>(width), static_cast<int>(height), 1};
    return walk;
  }
  int frames = 0;
  for (const Chunk& c : rest) {
    if (!tag_is(b, c.start, "ANMF")) continue;
    if (c.size < 16) return fail("image: a WebP frame header is cut short");
    const Bytes f = b.subspan(c.start + 8, c.size);
    WebpFrame frame;
    frame.x = 2ll * le24(f, 0);
    frame.y = 2ll * le24(f, 3);
    frame.width = le24(f, 6) + 1ll;
    frame.height = le24(f, 9) + 1ll;
    if (auto ok = check_size("WebP frame", frame.width, frame.height); !ok) return Unexpected<Error>{ok.error()};
    if (frame.x + frame.width > width || frame.y + frame.height > height)
      return fail("image: a WebP frame lies outside its canvas");
    const auto inner = chunks_of(b, c.start + 8 + 16, c.start + 8 + c.size);
    if (!inner) return fail("image: a WebP frame is cut short");
    auto data = frame_data(b, *inner);
    if (!data) return Unexpected<Error>{data.error()};
    auto size = bitstream_size(b, data->second);
    if (!size) return Unexpected<Error>{size.error()};
    if (size->first != frame.width || size->second != frame.height)
      return fail("image: a WebP frame's bitstream differs from its header");
    frame.alpha = data->first;
    frame.bitstream = data->second;
    if (frames == 0) walk.first = frame;
    if (frames < 0x7fffffff) ++frames;
  }
  if (frames == 0) return fail("image: the animated WebP has no frame");
  walk.declared = {ImageFormat::webp, static_cast<int>(width), static_cast<int>(height), frames};
  return walk;
}

// ---- SVG: the root element's attributes.

// Past a construct that starts at `i` and ends with `close`; npos when it does not end.
std::size_t past(std::string_view text, std::size_t i, std::string_view close) {
  const std::size_t end = text.find(close, i);
  return end == std::string_view::npos ? end : end + close.size();
}

// Past a doctype, with its internal subset in brackets.
std::size_t past_doctype(std::string_view text, std::size_t i) {
  char quote = 0;
  int depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

struct SvgRoot {
  std::optional<std::string_view> width, height, view_box;
};

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '-' || c == '_' || c == '.';
}

Result<SvgRoot> svg_root(std::string_view text) {
  std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  for (;;) {
    i = skip_xml_space(text, i);
    if (i >= text.size() || text[i] != '<') return fail("image: the SVG has no root element");
    const std::string_view at = text.substr(i);
    if (at.starts_with("<?")) {
      i = past(text, i, "?>");
    } else if (at.starts_with("<!--")) {
      i = past(text, i + 4, "-->");
    } else if (at.starts_with("<!DOCTYPE") || at.starts_with("<!doctype")) {
      i = past_doctype(text, i + 9);
    } else {
      break;
    }
    if (i == std::string_view::npos) return fail("image: the SVG is cut short before its root element");
  }
  std::size_t name_end = i + 1;
  while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
  const std::string_view name = text.substr(i + 1, name_end - i - 1);
  if (name != "svg" && !(name.size() > 4 && name.ends_with(":svg"))) return fail("image: the root element is not <svg>");
  SvgRoot root;
  i = name_end;
  for (;;) {
    const std::size_t before = i;
    i = skip_xml_space(text, i);
    if (i >= text.size()) return fail("image: the SVG's root element is cut short");
    if (text[i] == '>' || text[i] == '/') return root;
    if (i == before) return fail("image: the SVG's root element is malformed");
    const std::size_t name_start = i;
    while (i < text.size() && is_name_char(text[i])) ++i;
    const std::string_view attribute = text.substr(name_start, i - name_start);
    i = skip_xml_space(text, i);
    if (attribute.empty() || i >= text.size() || text[i] != '=') return fail("image: the SVG's root element is malformed");
    i = skip_xml_space(text, i + 1);
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return fail("image: the SVG's root element is malformed");
    const std::size_t close = text.find(text[i], i + 1);
    if (close == std::string_view::npos) return fail("image: the SVG's root element is cut short");
    const std::string_view value = text.substr(i + 1, close - i - 1);
    i = close + 1;
    std::optional<std::string_view>* slot = attribute == "width" ? &root.width
                                            : attribute == "height" ? &root.height
                                            : attribute == "viewBox" ? &root.view_box
                                                                     : nullptr;
    if (!slot) continue;
    if (*slot) return fail("image: the SVG's root element gives " + std::string(attribute) + " twice");
    // A character reference would spell a number this reader does not see.
    if (value.find('&') != std::string_view::npos) return fail("image: the SVG's size is written with references");
    *slot = value;
  }
}

// A number as SVG writes one, from the start of `s`; `s` left after it.
std::optional<double> svg_number(std::string_view& s) {
  // By hand rather than strtod, which reads the decimal point of the locale.
  std::size_t i = 0;
  double sign = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
  double value = 0;
  int digits = 0, scale = 0;
  auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  for (; digit(i); ++i, ++digits) value = value * 10 + (s[i] - '0');
  if (i < s.size() && s[i] == '.') {
    for (++i; digit(i); ++i, ++digits, --scale) value = value * 10 + (s[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    int exp_sign = 1, exponent = 0;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) exp_sign = s[j++] == '-' ? -1 : 1;
    if (digit(j)) {
      for (; digit(j); ++j) exponent = std::min(exponent * 10 + (s[j] - '0'), 10000);
      scale += exp_sign * exponent;
      i = j;
    }
  }
  value = sign * value * std::pow(10.0, scale);
  if (!std::isfinite(value)) return std::nullopt;
  s.remove_prefix(i);
  return value;
}

std::string_view trim(std::string_view s) {
  const std::size_t start = skip_xml_space(s, 0);
  s.remove_prefix(start);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A length in px; nothing for a relative one (%, em, ex) or one not given.
// Fails for text that is no length.
Result<std::optional<double>> svg_length(std::optional<std::string_view> given) {
  if (!given) return std::optional<double>();
  std::string_view s = trim(*given);
  if (s.empty() || s == "auto") return std::optional<double>();
  auto number = svg_number(s);
  if (!number) return fail("image: the SVG's size is not a number");
  struct Unit {
    std::string_view name;
    double px;  // 0: relative
  } static constexpr units[] = {{"", 1}, {"px", 1}, {"in", 96}, {"cm", 96 / 2.54}, {"mm", 96 / 25.4}, {"pt", 96.0 / 72},
                                {"pc", 16}, {"%", 0}, {"em", 0}, {"ex", 0}};
  for (const Unit& u : units) {
    if (s != u.name) continue;
    if (u.px == 0) return std::optional<double>();
    return std::optional<double>(*number * u.px);
  }
  return fail("image: the SVG's size has an unknown unit");
}

Result<Declared> read_svg(Bytes b) {
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  auto root = svg_root(text);
  if (!root) return Unexpected<Error>{root.error()};
  auto width = svg_length(root->width);
  if (!width) return Unexpected<Error>{width.error()};
  auto height = svg_length(root->height);
  if (!height) return Unexpected<Error>{height.error()};
  std::optional<std::pair<double, double>> box;
  if (root->view_box) {
    std::string_view s = *root->view_box;
    double v[4];
    for (double& n : v) {
      s = trim(s);
      if (!s.empty() && s[0] == ',') s = trim(s.substr(1));
      auto number = svg_number(s);
      if (!number) return fail("image: the SVG's viewBox is not four numbers");
      n = *number;
    }
    if (!trim(s).empty()) return fail("image: the SVG's viewBox is not four numbers");
    if (!(v[2] > 0) || !(v[3] > 0)) return fail("image: the SVG's viewBox declares a size of 0");
    box = std::pair{v[2], v[3]};
  }
  double w = 0, h = 0;
  if (*width && *height) {
    w = **width, h = **height;
  } else if (box && (*width || *height)) {
    // One side given: the other from the viewBox's aspect.
    w = *width ? **width : **height * box->first / box->second;
    h = *height ? **height : **width * box->second / box->first;
  } else if (box) {
    w = box->first, h = box->second;
  } else if (*width || *height) {
    w = *width ? **width : svg_default_size;
    h = *height ? **height : svg_default_size;
  } else {
    w = h = svg_default_size;
  }
  if (!(w > 0) || !(h > 0)) return fail("image: the SVG declares a size of 0");
  const double cap = static_cast<double>(max_picture_pixels);
  if (w > cap || h > cap)
    return fail("image: the SVG declares more than " + std::to_string(max_picture_pixels) + " pixels");
  // Rounded as the renderer sizes its surface; a sliver is still one pixel.
  return declared(ImageFormat::svg, std::max(1l, std::lround(w)), std::max(1l, std::lround(h)), 1, "SVG");
}

void put_le32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

void append(std::vector<unsigned char>& out, Bytes b, std::size_t from, std::size_t to) {
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// A chunk copied whole, with its padding byte.
void append_chunk(std::vector<unsigned char>& out, Bytes b, const Chunk& c) {
  append(out, b, c.start, c.start + 8 + c.size);
  if (c.size & 1) out.push_back(0);
}

}  // namespace

Result<Declared> read_declared(std::span<const unsigned char> bytes) {
  const auto format = image_format(bytes);
  if (!format) return fail("image: not a picture in a format this program reads");
  switch (*format) {
    case ImageFormat::png: return read_png(bytes);
    case ImageFormat::jpeg: return read_jpeg(bytes);
    case ImageFormat::gif: {
      auto walk = walk_gif(bytes);
      if (!walk) return Unexpected<Error>{walk.error()};
      return walk->declared;
    }
    case ImageFormat::webp: {
      auto walk = walk_webp(bytes);
      if (!walk) return Unexpected<Error>{walk.error()};
      return walk->declared;
    }
    case ImageFormat::svg: return read_svg(bytes);
  }
  return fail("image: not a picture in a format this program reads");
}

Result<std::vector<unsigned char>> first_frame_only(std::span<const unsigned char> bytes) {
  const auto format = image_format(bytes);
  if (format == ImageFormat::gif) {
    auto walk = walk_gif(bytes);
    if (!walk) return Unexpected<Error>{walk.error()};
    if (walk->declared.frames == 1) return std::vector<unsigned char>(bytes.begin(), bytes.end());
    std::vector<unsigned char> out;
    append(out, bytes, 0, walk->header_end);
    if (walk->first.control) append(out, bytes, walk->first.control->first, walk->first.control->second);
    append(out, bytes, walk->first.start, walk->first.end);
    out.push_back(0x3B);
    return out;
  }
  if (format == ImageFormat::webp) {
    auto walk = walk_webp(bytes);
    if (!walk) return Unexpected<Error>{walk.error()};
    if (!walk->first) return std::vector<unsigned char>(bytes.begin(), bytes.end());
    const WebpFrame& f = *walk->first;
    if (f.x != 0 || f.y != 0 || f.width != walk->declared.width || f.height != walk->declared.height)
      return fail("image: the animated WebP's first frame does not cover its canvas");
    // RIFF, then the frame's bitstream alone, or VP8X (alpha) + ALPH + VP8.
    std::vector<unsigned char> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    if (f.alpha) {
      const std::uint32_t w = static_cast<std::uint32_t>(f.width - 1), h = static_cast<std::uint32_t>(f.height - 1);
      const unsigned char vp8x[18] = {'V', 'P', '8', 'X', 10, 0, 0, 0, 0x10, 0, 0, 0,
                                      static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                      static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(h),
                                      static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h >> 16)};
      out.insert(out.end(), std::begin(vp8x), std::end(vp8x));
      append_chunk(out, bytes, *f.alpha);
    }
    append_chunk(out, bytes, f.bitstream);
    put_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
    return out;
  }
  auto d = read_declared(bytes);
  if (!d) return Unexpected<Error>{d.error()};
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace image
}  // namespace shell
