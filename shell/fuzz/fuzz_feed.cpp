// The update feed parser and the version rules, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../src/common/update/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto feed = parse_feed(text)) {
    // A parsed feed always yields a package or a clean refusal, and its
    // version compares equal to itself.
    (void)pick_package(*feed, platform_keys("windows", "x86_64", "nsis"));
    if (compare(feed->version, feed->version) != 0) __builtin_trap();
  }
  if (auto v = parse_version(text)) {
    auto w = parse_version("1.5.3");
    if (compare(*v, *w) != -compare(*w, *v)) __builtin_trap();
  }
  (void)is_rfc3339(text);
  (void)expand_endpoint(std::string(text), "1.5.3", "windows", "x86_64", "nsis");
  return 0;
}
