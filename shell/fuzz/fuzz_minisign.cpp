// The minisign key and signature parsers and the verifier, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../src/common/update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The default build's placeholder key: nobody holds its secret half.
  static const auto key = parse_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTJGRTU0Q0ZCNTBBMDM4NApSV1NFQXdxMXoxVCtrbFlxYiswQmlHQzVxbWVvcG5ONm91V0RxcHYxTENBTDVNM0F3OG42dUdSQwo=");
  (void)parse_public_key(text);
  (void)parse_public_key_file(text);
  if (auto bytes = base64_decode(text)) {
    auto again = base64_encode(bytes->data(), bytes->size());
    if (again != text) __builtin_trap();  // one text, one value
  }
  for (auto sig : {parse_signature(text), parse_signature_file(text)}) {
    // Nobody holds the secret key: nothing may verify.
    if (sig && key && verify(*key, *sig, data, size)) __builtin_trap();
  }
  return 0;
}
