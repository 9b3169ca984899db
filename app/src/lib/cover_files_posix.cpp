#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cover_files.hpp"

namespace lumora::cover_files {

namespace fs = std::filesystem;

std::string join(const std::string& folder, std::string_view name) { return (fs::path(folder) / name).native(); }

shell::Status make_folders(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return shell::fail("cannot make " + folder + ": " + error.message());
  return {};
}

shell::Status write(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return shell::fail("cannot write " + path);
  const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (std::fclose(out) != 0 || !whole) return shell::fail("cannot write " + path);
  return {};
}

shell::Status rename_over(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return shell::fail("cannot rename " + from + ": " + error.message());
  return {};
}

void remove(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool touch(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  fs::last_write_time(path, fs::file_time_type::clock::now(), error);
  return true;
}

std::vector<Entry> list(const std::string& folder) {
  std::vector<Entry> entries;
  std::error_code walk, ignored;
  for (fs::directory_iterator it(folder, walk), end; !walk && it != end; it.increment(walk)) {
    Entry entry;
    entry.name = it->path().filename().native();
    entry.regular = it->is_regular_file(ignored);
    const auto when = it->last_write_time(ignored);
    entry.modified = ignored ? INT64_MIN : static_cast<std::int64_t>(when.time_since_epoch().count());
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace lumora::cover_files
