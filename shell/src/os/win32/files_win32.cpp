// The cache's own files, the Windows way: a reparse point (symbolic link,
// junction, mount point) is never followed: opened with
// FILE_FLAG_OPEN_REPARSE_POINT, read from the directory entry itself, and
// refused where a file or folder is meant.
#include <windows.h>

#include <algorithm>

#include "shell/files.hpp"
#include "shell/win32/handle.hpp"
#include "shell/win32/text.hpp"

namespace shell {
namespace {

FileKind kind_of(DWORD attributes) {
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return FileKind::other;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::folder;
  return FileKind::regular;
}

std::string error_text(const std::string& what) { return what + " (error " + std::to_string(GetLastError()) + ")"; }

// FILETIME counts 100 ns from 1601; the system clock from 1970.
std::chrono::system_clock::time_point time_of(FILETIME t) {
  const long long ticks = static_cast<long long>(static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime) -
                          116444736000000000ll;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100)));
}

}  // namespace

FileKind file_kind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileKind::missing : FileKind::other;
  }
  return kind_of(attributes);
}

Status prepare_own_folder(const std::string& path) {
  // The per-user local folder is private to the user already; a new folder
  // inherits its access list.
  // (The Windows API rather than std::filesystem, whose paths bring the
  // standard library's locales into the program.)
  const std::wstring folder = widen(path);
  // Each missing parent first; one that cannot be made shows in the last step.
  for (std::size_t at = folder.find_first_of(L"\\/", 3); at != std::wstring::npos;
       at = folder.find_first_of(L"\\/", at + 1))
    CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(error_text("cannot make " + path));
  if (file_kind(path) != FileKind::folder) return fail(path + " is not a folder of its own");
  return {};
}

Status write_new_file(const std::string& path, std::span<const unsigned char> bytes) {
  const std::wstring wide = widen(path);
  win32::Handle file = win32::file_handle(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return fail(error_text("cannot make " + path));
  auto abandon = [&](std::string why) -> Status {
    file.reset();
    DeleteFileW(wide.c_str());
    return fail(std::move(why));
  };
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>((std::min<std::size_t>)(bytes.size(), 1u << 20));
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr) || written == 0)
      return abandon(error_text("cannot write " + path));
    bytes = bytes.subspan(written);
  }
  if (!CloseHandle(file.release())) return abandon(error_text("cannot close " + path));
  return {};
}

Status touch_file(const std::string& path) {
  win32::Handle file = win32::file_handle(CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return fail(error_text("cannot open " + path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info) || kind_of(info.dwFileAttributes) != FileKind::regular ||
      GetFileType(file.get()) != FILE_TYPE_DISK)
    return fail(path + " is not a file");
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  if (!SetFileTime(file.get(), nullptr, nullptr, &now)) return fail(error_text("cannot touch " + path));
  return {};
}

Result<std::vector<FolderEntry>> list_folder(const std::string& path) {
  if (file_kind(path) != FileKind::folder) return fail(path + " is not a folder of its own");
  WIN32_FIND_DATAW found{};
  HANDLE raw = FindFirstFileExW(widen(path + "\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (raw == INVALID_HANDLE_VALUE) return fail(error_text("cannot read the folder " + path));
  UniqueHandle<CloseWith<HANDLE, &FindClose, nullptr>> search(raw);
  std::vector<FolderEntry> out;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back({narrow(name), kind_of(found.dwFileAttributes), time_of(found.ftLastWriteTime)});
  } while (FindNextFileW(search.get(), &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) return fail(error_text("cannot read the folder " + path));
  return out;
}

Status remove_file(const std::string& path) {
  const std::wstring wide = widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(error_text("cannot remove " + path));
  // A link to a folder (or a junction) is removed as a folder, which takes
  // the link alone; a real folder is not removed.
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY)
                           ? (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && RemoveDirectoryW(wide.c_str())
                           : DeleteFileW(wide.c_str());
  if (!removed) return fail(error_text("cannot remove " + path));
  return {};
}

Status replace_file(const std::string& from, const std::string& to) {
  if (file_kind(from) != FileKind::regular) return fail(from + " is not a file");
  // MoveFileEx renames the names themselves; a link at `to` is replaced.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(error_text("cannot rename " + from));
  return {};
}

std::string path_in(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.ends_with('\\') || folder.ends_with('/')) return folder + name;
  return folder + "\\" + name;
}

}  // namespace shell
