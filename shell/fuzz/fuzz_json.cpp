// Strict JSON on any bytes, against nlohmann's own parser: what it accepts
// is the value that parser reads, member for member in the same order; what
// it refuses while that parser accepts is refused for a key given twice, an
// object with too many keys or nesting too deep.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = shell::parse_json_strict(text);
  const shell::Json plain = shell::Json::parse(text.begin(), text.end(), nullptr, false);
  if (strict) {
    if (plain.is_discarded() || *strict != plain || strict->dump() != plain.dump()) __builtin_trap();
  } else if (!plain.is_discarded()) {
    const std::string& why = strict.error().message;
    if (why != "a key is given twice" && why.rfind("an object has more than", 0) != 0 &&
        why.rfind("the value nests more than", 0) != 0)
      __builtin_trap();
  }
  return 0;
}
