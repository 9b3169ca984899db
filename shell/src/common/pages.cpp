#include "pages.hpp"

#include <zlib.h>

#include "shell/handle.hpp"

namespace shell {

Result<std::string> load_page(const std::vector<BuiltinPage>& pages, std::string_view path,
                              std::string* mime_type) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const auto& page : pages) {
    if (page.name != path) continue;
    z_stream stream{};
    // 16 + window bits: a gzip stream, as cmake/embed_pages.cmake writes it.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail("out of memory");
    UniqueHandle<CloseWith<z_stream*, &inflateEnd>> owner(&stream);
    stream.next_in = const_cast<Bytef*>(page.gzip);
    stream.avail_in = static_cast<uInt>(page.gzip_size);
    std::string out;
    char buffer[16384];
    for (;;) {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      const int r = inflate(&stream, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
      if (r == Z_STREAM_END) break;
      if (r != Z_OK || (stream.avail_in == 0 && stream.avail_out != 0))
        return fail("the built-in page " + page.name + " is damaged");
    }
    if (mime_type) *mime_type = page.mime_type;
    return out;
  }
  return fail("no built-in page " + std::string(path));
}

}  // namespace shell
