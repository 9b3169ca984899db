#include "now_playing.hpp"

#include <array>
#include <limits>
#include <type_traits>
#include <variant>

#include "shell/json.hpp"

namespace lumora {
namespace {

using shell::Json;

struct Field {
  const char* key;
  std::variant<bool NowPlaying::*, std::string NowPlaying::*, double NowPlaying::*, std::int64_t NowPlaying::*> member;
};

// The record's one description: keys in field order, the order of the array
// form and of `mini_state`'s answer.
constexpr std::array<Field, 13> fields{{
    {"on", &NowPlaying::on},
    {"discord", &NowPlaying::discord},
    {"app", &NowPlaying::app},
    {"t", &NowPlaying::t},
    {"a", &NowPlaying::a},
    {"al", &NowPlaying::al},
    {"art", &NowPlaying::art},
    {"small", &NowPlaying::small},
    {"playing", &NowPlaying::playing},
    {"cur", &NowPlaying::cur},
    {"dur", &NowPlaying::dur},
    {"liked", &NowPlaying::liked},
    {"at", &NowPlaying::at},
}};

template <class T>
using Member = T NowPlaying::*;

shell::Status assign(NowPlaying& r, const Field& f, const Json& v) {
  const std::string where = std::string("`") + f.key + "`";
  return std::visit(
      [&](auto member) -> shell::Status {
        using T = std::remove_reference_t<decltype(r.*member)>;
        if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return shell::fail(where + " must be true or false");
          r.*member = v.get<bool>();
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return shell::fail(where + " must be a string");
          r.*member = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, double>) {
          if (!v.is_number()) return shell::fail(where + " must be a number");
          r.*member = v.get<double>();
        } else {
          if (v.is_number_integer() && !v.is_number_unsigned()) {
            r.*member = v.get<std::int64_t>();
          } else if (v.is_number_unsigned() &&
                     v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            r.*member = static_cast<std::int64_t>(v.get<std::uint64_t>());
          } else {
            return shell::fail(where + " must be an integer that fits 64 bits");
          }
        }
        return {};
      },
      f.member);
}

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

shell::Result<NowPlaying> decode_now_playing_value(const shell::Json& value) {
  NowPlaying record;
  if (value.is_array()) {
    if (value.size() > fields.size())
      return shell::fail("a report holds at most " + std::to_string(fields.size()) + " values");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto s = assign(record, fields[i], value[i]); !s) return shell::fail(s.error().message);
    return record;
  }
  if (!value.is_object()) return shell::fail("a report must be an object or an array");
  for (const Field& f : fields) {
    auto it = value.find(f.key);
    if (it == value.end()) continue;
    if (auto s = assign(record, f, *it); !s) return shell::fail(s.error().message);
  }
  return record;
}

shell::Result<NowPlaying> decode_now_playing(std::string_view json) {
  auto value = shell::parse_json_strict(json);
  if (!value) return shell::fail(value.error().message);
  return decode_now_playing_value(*value);
}

void cut_long_texts(NowPlaying& r) {
  for (const Field& f : fields) {
    if (auto member = std::get_if<Member<std::string>>(&f.member)) {
      std::string& text = r.**member;
      if (text.size() > 400) text.resize(prefix_bytes(text, 200));
    }
  }
}

shell::Json to_json(const NowPlaying& r) {
  shell::Json j = shell::Json::object();
  for (const Field& f : fields) std::visit([&](auto member) { j[f.key] = r.*member; }, f.member);
  return j;
}

}  // namespace lumora
