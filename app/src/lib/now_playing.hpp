// The music page's report of what is playing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/json.hpp"
#include "shell/result.hpp"

namespace lumora {

// One report from the service page. Its fields, keys and order are described
// once (now_playing.cpp): decoding, `mini_state`'s answer and the cut follow it.
struct NowPlaying {
  bool on = false;
  bool discord = false;
  std::string app;
  std::string t;
  std::string a;
  std::string al;
  std::string art;
  std::string small;
  bool playing = false;
  double cur = 0;
  double dur = 0;
  bool liked = false;
  std::int64_t at = 0;

  bool operator==(const NowPlaying&) const = default;
};

// Decodes a report from JSON text: an object (every key optional, unknown keys
// ignored, a key given twice rejected, wrong types and null rejected) or an
// array of up to thirteen values in field order.
shell::Result<NowPlaying> decode_now_playing(std::string_view json);
shell::Result<NowPlaying> decode_now_playing_value(const shell::Json& value);

// The record as `mini_state` answers it: all thirteen keys in field order.
shell::Json to_json(const NowPlaying& record);

// Cuts each text field longer than 400 bytes to its first 200 characters.
void cut_long_texts(NowPlaying& record);

}  // namespace lumora
