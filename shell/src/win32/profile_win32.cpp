// The per-user profile folder under %LOCALAPPDATA%.
#include <windows.h>
#include <shlobj.h>

#include "../common/profile.hpp"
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

}  // namespace shell
