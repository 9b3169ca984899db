// Fuzzes the page's texts on their way to Discord: cleaning and the activity
// JSON must hold for any bytes (valid UTF-8 out, 2 to 128 characters).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "presence.hpp"
#include "presence_report.hpp"

namespace {

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora::discord;
  if (size < 16) return 0;
  double cur = 0, dur = 0;
  std::memcpy(&cur, data, 8);
  std::memcpy(&dur, data + 8, 8);
  std::string_view rest(reinterpret_cast<const char*>(data + 16), size - 16);

  // Fields are separated by '\0': title, artist, album, cover.
  std::string fields[4];
  for (int i = 0; i < 4; ++i) {
    auto cut = rest.find('\0');
    fields[i] = std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }

  const std::string cleaned = clean_activity_text(fields[0]);
  const std::size_t chars = scalar_count(cleaned);
  if (chars < 2 || chars > 128) __builtin_trap();

  lumora::NowPlaying r;
  r.on = r.discord = r.playing = true;
  r.app = "42";
  r.t = fields[0].empty() ? "t" : fields[0];
  r.a = fields[1];
  r.al = fields[2];
  r.art = fields[3];
  r.cur = cur;
  r.dur = dur;
  auto p = presence_for(r, 1'700'000'000);
  if (!p) __builtin_trap();
  if (p->end != 0 && p->end < p->start) __builtin_trap();
  const std::string text = to_compact_json(activity_json(*p, "https://music.example", true));
  // What we send must read back as JSON, which also proves it is valid UTF-8.
  if (nlohmann::json::parse(text, nullptr, false).is_discarded()) __builtin_trap();
  return 0;
}
