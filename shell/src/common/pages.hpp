// The built-in pages, stored gzip-compressed in the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell {

// Finds a page by its path ("/index.html" or "index.html") and decompresses it.
Result<std::string> load_page(const std::vector<BuiltinPage>& pages, std::string_view path,
                              std::string* mime_type = nullptr);

}  // namespace shell
