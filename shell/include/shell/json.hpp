// JSON helpers for the page-command bridge.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"

namespace shell {

// Results keep their members in the order the handler wrote them.
using Json = nlohmann::ordered_json;

// The most keys one object read from outside may have. Json's ordered map
// finds and inserts keys by a linear scan (n keys inserted cost n*n/2
// comparisons); no call or feed comes near this.
inline constexpr std::size_t max_object_keys = 512;

// The most levels of arrays and objects one value read from outside may
// nest. nlohmann's writer and comparison recurse once a level, so a page's
// message nested thousands deep would overflow the stack of the thread that
// writes it again; no call or feed comes near this.
inline constexpr std::size_t max_json_depth = 128;

// Parses JSON text in one pass, linear in its length, refusing a key given
// twice in any object (a plain parse would silently keep one of them), an
// object with more than max_object_keys keys and nesting deeper than
// max_json_depth.
Result<Json> parse_json_strict(std::string_view text);

}  // namespace shell
