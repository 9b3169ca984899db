// JSON helpers for the page-command bridge.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"

namespace shell {

// Results keep their members in the order the handler wrote them.
using Json = nlohmann::ordered_json;

// The most keys one object may have. Json's ordered map inserts by a linear
// scan, so n keys cost about n*n/2 comparisons: input that could hold many
// (a page's call) is refused before it is built.
inline constexpr std::size_t max_object_keys = 512;

// Parses JSON text, refusing a key given twice in any object (a plain parse
// would silently keep one of them) and an object with more than
// max_object_keys keys.
Result<Json> parse_json_strict(std::string_view text);

}  // namespace shell
