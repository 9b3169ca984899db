#include <windows.h>

#include <algorithm>

#include "cover_files.hpp"
#include "shell/win32/text.hpp"

namespace lumora::cover_files {
namespace {

shell::Unexpected<shell::Error> system_error(const std::string& what) {
  return shell::fail(what + " (error " + std::to_string(GetLastError()) + ")");
}

}  // namespace

std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() == '\\' || folder.back() == '/') return folder + std::string(name);
  return folder + "\\" + std::string(name);
}

shell::Status make_folders(const std::string& folder) {
  const std::wstring wide = shell::widen(folder);
  // Each parent in turn, past a drive ("C:\") or a share's first two parts.
  for (auto at = wide.find_first_of(L"\\/", 1); at != std::wstring::npos; at = wide.find_first_of(L"\\/", at + 1))
    if (at > 0 && wide[at - 1] != L':' && wide[at - 1] != L'\\' && wide[at - 1] != L'/')
      CreateDirectoryW(wide.substr(0, at).c_str(), nullptr);
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return system_error("cannot make " + folder);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return shell::fail("cannot make " + folder + ": not a folder");
  return {};
}

shell::Status write(const std::string& path, const std::vector<unsigned char>& bytes) {
  HANDLE file = CreateFileW(shell::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return system_error("cannot write " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(file, bytes.data() + done, want, &n, nullptr) || n == 0) break;
    done += n;
  }
  const bool closed = CloseHandle(file);
  if (done != bytes.size() || !closed) return system_error("cannot write " + path);
  return {};
}

shell::Status rename_over(const std::string& from, const std::string& to) {
  if (!MoveFileExW(shell::widen(from).c_str(), shell::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return system_error("cannot rename " + from);
  return {};
}

void remove(const std::string& path) { DeleteFileW(shell::widen(path).c_str()); }

namespace {
constexpr DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
}

bool touch(const std::string& path) {
  HANDLE file = CreateFileW(shell::widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & not_plain);
  if (plain) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    SetFileTime(file, nullptr, nullptr, &now);
  }
  CloseHandle(file);
  return plain;
}

std::vector<Entry> list(const std::string& folder) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(shell::widen(join(folder, "*")).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    Entry entry;
    entry.name = shell::narrow(name);
    entry.regular = !(found.dwFileAttributes & not_plain);
    entry.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                                               found.ftLastWriteTime.dwLowDateTime);
    entries.push_back(std::move(entry));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return entries;
}

}  // namespace lumora::cover_files
