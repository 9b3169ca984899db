// The single-instance hand-over message, on any bytes: decode never crashes,
// and what it accepts is exactly what encode writes for the result.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../src/common/instance_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::instance;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto total = message_size(bytes.substr(0, header_size));
  auto h = decode(bytes);
  if (h) {
    if (!total || *total != size) __builtin_trap();
    auto again = encode(*h);
    if (!again || *again != bytes) __builtin_trap();
  }
  return 0;
}
