#include "now_playing.hpp"

#include <array>
#include <limits>

#include "shell/json.hpp"

namespace lumora {
namespace {

using shell::Json;

enum class Kind { boolean, text, number, integer };

struct Field {
  const char* key;
  Kind kind;
};

constexpr std::array<Field, 13> fields{{
    {"on", Kind::boolean},   {"discord", Kind::boolean}, {"app", Kind::text},    {"t", Kind::text},
    {"a", Kind::text},       {"al", Kind::text},         {"art", Kind::text},    {"small", Kind::text},
    {"playing", Kind::boolean}, {"cur", Kind::number},   {"dur", Kind::number},  {"liked", Kind::boolean},
    {"at", Kind::integer},
}};

shell::Status assign(NowPlaying& r, std::size_t index, const Json& v) {
  const Field& f = fields[index];
  const std::string where = std::string("`") + f.key + "`";
  switch (f.kind) {
    case Kind::boolean: {
      if (!v.is_boolean()) return shell::fail(where + " must be true or false");
      bool b = v.get<bool>();
      (index == 0 ? r.on : index == 1 ? r.discord : index == 8 ? r.playing : r.liked) = b;
      return {};
    }
    case Kind::text: {
      if (!v.is_string()) return shell::fail(where + " must be a string");
      std::string* texts[] = {&r.app, &r.t, &r.a, &r.al, &r.art, &r.small};
      *texts[index - 2] = v.get<std::string>();
      return {};
    }
    case Kind::number: {
      if (!v.is_number()) return shell::fail(where + " must be a number");
      (index == 9 ? r.cur : r.dur) = v.get<double>();
      return {};
    }
    case Kind::integer: {
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        r.at = v.get<std::int64_t>();
        return {};
      }
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        r.at = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return {};
      }
      return shell::fail(where + " must be an integer that fits 64 bits");
    }
  }
  return shell::fail("unknown field");
}

}  // namespace

shell::Result<NowPlaying> decode_now_playing_value(const shell::Json& value) {
  NowPlaying record;
  if (value.is_array()) {
    if (value.size() > fields.size()) return shell::fail("a report holds at most 13 values");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto s = assign(record, i, value[i]); !s) return shell::fail(s.error().message);
    return record;
  }
  if (!value.is_object()) return shell::fail("a report must be an object or an array");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = value.find(fields[i].key);
    if (it == value.end()) continue;
    if (auto s = assign(record, i, *it); !s) return shell::fail(s.error().message);
  }
  return record;
}

shell::Result<NowPlaying> decode_now_playing(std::string_view json) {
  auto value = shell::parse_json_strict(json);
  if (!value) return shell::fail(value.error().message);
  return decode_now_playing_value(*value);
}

namespace {

// Byte length of the first `count` UTF-8 characters of s (the whole of s if shorter).
std::size_t prefix_bytes(const std::string& s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

void cut_long_texts(NowPlaying& r) {
  for (std::string* text : {&r.app, &r.t, &r.a, &r.al, &r.art, &r.small})
    if (text->size() > 400) text->resize(prefix_bytes(*text, 200));
}

shell::Json to_json(const NowPlaying& r) {
  shell::Json j = shell::Json::object();
  j["on"] = r.on;
  j["discord"] = r.discord;
  j["app"] = r.app;
  j["t"] = r.t;
  j["a"] = r.a;
  j["al"] = r.al;
  j["art"] = r.art;
  j["small"] = r.small;
  j["playing"] = r.playing;
  j["cur"] = r.cur;
  j["dur"] = r.dur;
  j["liked"] = r.liked;
  j["at"] = r.at;
  return j;
}

}  // namespace lumora
