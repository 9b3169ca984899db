// A feed's version vouched for by its packages' signed comments (the Linux
// check, which fetches no package), on any feed document. The seeds are
// signed with a throwaway key whose secret half was deleted once they were
// made, so a mutation can only reuse the signatures they hold.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "../src/common/update/binding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::update;
  static const auto key = parse_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkVGNjg0OURDRjZGQ0REMwpSV1RUelcvUG5ZVDJ2blVGQ1c2WS9qZytDb1"
      "BkeHBka1d6YStCcUlOT3J0WmpXTWNlL3NXbU1jNQo=");
  if (!key) __builtin_trap();
  static const Version running{1, 5, 3, {}, {}};
  constexpr std::string_view product = "com.lumora.desktop";

  auto feed = parse_feed(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!feed) return 0;
  auto vouched = check_feed_vouched(*key, *feed, running, product);
  if (!vouched) {
    if (vouched.error().message.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  // Believed only when some entry's comment verifies under the key and names
  // the feed's version (newer than the running one), the entry's own file and
  // our product.
  std::vector<const PackageRef*> entries;
  if (feed->package) entries.push_back(&*feed->package);
  for (const auto& [name, entry] : feed->platforms) entries.push_back(&entry);
  bool found = false;
  for (const PackageRef* entry : entries) {
    auto sig = parse_signature(entry->signature);
    if (!sig || !verify_trusted_comment(*key, *sig)) continue;
    auto b = parse_binding(sig->trusted_comment);
    if (!b || b->version != feed->version_text || b->product != product) continue;
    const std::string file = last_path_segment(entry->url);
    if (file.empty() || b->file != file) continue;
    found = true;
  }
  if (!found || compare(feed->version, running) <= 0) __builtin_trap();
  return 0;
}
