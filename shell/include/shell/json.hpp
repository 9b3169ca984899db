// JSON helpers for the page-command bridge.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"

namespace shell {

// Results keep their members in the order the handler wrote them.
using Json = nlohmann::ordered_json;

// Parses JSON text, refusing a key given twice in any object (a plain parse
// would silently keep one of them).
Result<Json> parse_json_strict(std::string_view text);

}  // namespace shell
