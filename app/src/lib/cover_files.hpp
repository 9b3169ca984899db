// The few file operations the cover cache needs, per platform. Paths are
// UTF-8. On Windows they go straight to the Windows API: std::filesystem's
// paths convert through the standard library's locales, which with its
// iostreams would take most of a megabyte of lumora.exe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace lumora::cover_files {

struct Entry {
  std::string name;
  bool regular = false;      // a plain file (not a folder, link or device)
  std::int64_t modified = 0;  // only compared with other entries' times
};

std::string join(const std::string& folder, std::string_view name);
// The folder and its parents, where missing.
shell::Status make_folders(const std::string& folder);
// A new file (or an existing one emptied) holding `bytes`.
shell::Status write(const std::string& path, const std::vector<unsigned char>& bytes);
shell::Status rename_over(const std::string& from, const std::string& to);
// Errors are ignored: what is not there is as good as removed.
void remove(const std::string& path);
// When `path` is a plain file: its time set to now, and true.
bool touch(const std::string& path);
// The folder's own entries; none when it cannot be read.
std::vector<Entry> list(const std::string& folder);

}  // namespace lumora::cover_files
