#include "pages.hpp"

#include <brotli/decode.h>

#include <memory>

namespace shell {

Result<std::string> load_page(const std::vector<BuiltinPage>& pages, std::string_view path,
                              std::string* mime_type) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const auto& page : pages) {
    if (page.name != path) continue;
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return fail("out of memory");
    std::string out;
    const uint8_t* next_in = page.brotli;
    size_t avail_in = page.brotli_size;
    char buffer[16384];
    for (;;) {
      uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
      size_t avail_out = sizeof buffer;
      auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(buffer, sizeof buffer - avail_out);
      if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
      if (r == BROTLI_DECODER_RESULT_ERROR || (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0))
        return fail("the built-in page " + page.name + " is damaged");
    }
    if (mime_type) *mime_type = page.mime_type;
    return out;
  }
  return fail("no built-in page " + std::string(path));
}

}  // namespace shell
