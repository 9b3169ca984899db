// The trusted-comment binding on any bytes: the comment, then after a newline
// the offered version and after another the package address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../src/common/update/binding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::update;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto line = [&rest] {
    const auto end = rest.find('\n');
    const auto out = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return out;
  };
  const auto comment = line(), offered = line(), url = line();
  static const Version running{1, 5, 3, {}, {}};
  constexpr std::string_view product = "com.lumora.desktop";

  auto parsed = parse_binding(comment);
  if (parsed) {
    // What was parsed is what the comment says, written back the one way.
    const std::string again = "version:" + parsed->version + " file:" + parsed->file + " product:" + parsed->product;
    if (again != comment) __builtin_trap();
  }
  const std::string file = last_path_segment(url);
  if (file.find('/') != std::string::npos) __builtin_trap();
  const auto bound = check_binding(comment, offered, running, url, product);
  if (bound) {
    // Accepted only when every field matches and the version is newer.
    if (!parsed || parsed->version != offered || parsed->file != file || file.empty() ||
        parsed->product != product)
      __builtin_trap();
    auto v = parse_version(parsed->version);
    if (!v || compare(*v, running) <= 0) __builtin_trap();
  } else if (bound.error().message.empty()) {
    __builtin_trap();  // a refusal always says why
  }
  return 0;
}
