// The per-user profile folder under %LOCALAPPDATA%.
#include <windows.h>
#include <shlobj.h>

#include <random>

#include "../../common/profile.hpp"
#include "shell/win32/text.hpp"
#include "shell/app.hpp"
#include "shell/engine.hpp"

namespace shell {

ProfileFolders profile_folders(const std::string& identifier) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw);
  std::string base = SUCCEEDED(hr) && raw ? narrow(raw) : std::string();
  CoTaskMemFree(raw);
  if (base.empty()) return {};
  const std::string folder = base + "\\" + identifier;
  return {folder, folder};  // WebView2 keeps its caches inside the user-data folder
}

std::string window_state_file(const std::string& identifier) {
  // Roaming: window places travel with the user's profile.
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &raw);
  std::string base = SUCCEEDED(hr) && raw ? narrow(raw) : std::string();
  CoTaskMemFree(raw);
  if (base.empty() || identifier.empty()) return {};
  return base + "\\" + identifier + "\\.window-state.json";
}

Status prepare_private_folder(const std::string& path) {
  // The per-user local folder is private to the user already; a new folder
  // inherits its access list.
  const std::wstring wide = widen(path);
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fail("cannot make " + path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(path + " is not a folder");
  return {};
}

namespace {

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_folder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// `attributes` as the folder's listing gave them (those of the entry itself,
// never of what a link points at).
void remove_entry(const std::wstring& path, DWORD attributes) {
  if (is_link(attributes)) {
    // The link itself: RemoveDirectoryW takes a junction or a folder's
    // symbolic link without touching its target, DeleteFileW a file's.
    if (is_folder(attributes)) RemoveDirectoryW(path.c_str());
    else DeleteFileW(path.c_str());
    return;
  }
  if (is_folder(attributes)) {
    // Looked at again just before going in: what was listed as a folder may
    // have been replaced by a link since.
    const DWORD now = GetFileAttributesW(path.c_str());
    if (now == INVALID_FILE_ATTRIBUTES) return;
    if (is_link(now) || !is_folder(now)) return remove_entry(path, now);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") remove_entry(path + L"\\" + name, found.dwFileAttributes);
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
    return;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  DeleteFileW(path.c_str());
}

bool plain_folder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && is_folder(attributes) && !is_link(attributes);
}

}  // namespace

void remove_without_following(const std::wstring& path) {
  // GetFileAttributesW describes a link itself, not its target.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) remove_entry(path, attributes);
}

std::wstring fresh_temporary_folder(const std::wstring& path) {
  remove_without_following(path);
  // Made here, so a real folder; one still there is used only if it is a
  // plain folder (an earlier run's files that are still held).
  if (CreateDirectoryW(path.c_str(), nullptr) || plain_folder(path)) return path;
  // A link that would not go, or a file: another name, one that did not exist.
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring other = path + L"-" + std::to_wstring(random());
    if (CreateDirectoryW(other.c_str(), nullptr)) return other;
  }
  return {};
}

}  // namespace shell
