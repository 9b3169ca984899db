// The program's identity for the shell: the AppUserModelID the taskbar, the
// media flyout and the lock screen know it by, its display name and icon for
// that ID (per user), and the same ID on the Start menu shortcut the
// installer made. Without them Windows shows an unpackaged program's media
// entry as "Unknown app".
#include <windows.h>
// after windows.h
#include <shlobj.h>
#include <shobjidl.h>
// after shobjidl.h (PROPERTYKEY)
#include <propkey.h>
#include <propvarutil.h>

#include <algorithm>

#include <vector>

#include "backend.hpp"
#include "shell/win32/handle.hpp"
#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

std::wstring module_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return path.substr(0, n);
    path.resize(path.size() * 2);
  }
}

std::wstring known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw) out = raw;
  CoTaskMemFree(raw);
  return out;
}

std::wstring read_string(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out.data()), &size) != ERROR_SUCCESS)
    return {};
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

void write_string_if_changed(HKEY key, const wchar_t* name, const std::wstring& value) {
  if (read_string(key, name) == value) return;
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// The icon for the ID: the program's largest PNG, kept in its local data
// folder (an image file is what IconUri names), rewritten when it differs.
std::wstring icon_file(const ShellSpec& plan) {
  const IconImage* best = nullptr;
  for (const auto& i : plan.icons)
    if (i.png && (!best || i.size > best->size)) best = &i;
  const std::wstring base = known_folder(FOLDERID_LocalAppData);
  if (!best || base.empty() || plan.identity.identifier.empty()) return {};
  const std::wstring folder = base + L"\\" + widen(plan.identity.identifier);
  const std::wstring path = folder + L"\\app-icon.png";
  {
    Handle file = file_handle(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::vector<unsigned char> have(best->png_size + 1);
    DWORD got = 0;
    if (file && ReadFile(file.get(), have.data(), static_cast<DWORD>(have.size()), &got, nullptr) &&
        got == best->png_size && std::equal(best->png, best->png + best->png_size, have.begin()))
      return path;
  }
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring temp = path + L".new";
  Handle file = file_handle(
      CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD wrote = 0;
  const bool ok = file && WriteFile(file.get(), best->png, static_cast<DWORD>(best->png_size), &wrote, nullptr) &&
                  wrote == best->png_size;
  file.reset();
  if (!ok || !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temp.c_str());
    return {};
  }
  return path;
}

// HKCU\Software\Classes\AppUserModelId\<id>: DisplayName and IconUri.
void register_display(const ShellSpec& plan, const std::wstring& id) {
  HKEY key = nullptr;
  const std::wstring path = L"Software\\Classes\\AppUserModelId\\" + id;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  write_string_if_changed(key, L"DisplayName", widen(plan.identity.product_name));
  if (const std::wstring icon = icon_file(plan); !icon.empty()) write_string_if_changed(key, L"IconUri", icon);
  RegCloseKey(key);
}

// The installer's Start menu shortcut (<name>.lnk in the user's Programs
// folder) gets the ID when it leads to this program; any other is left alone.
void mark_shortcut(const ShellSpec& plan, const std::wstring& id) {
  const std::wstring programs = known_folder(FOLDERID_Programs);
  if (programs.empty() || plan.identity.product_name.empty()) return;
  const std::wstring lnk = programs + L"\\" + widen(plan.identity.product_name) + L".lnk";
  if (GetFileAttributesW(lnk.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  Com<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(link.put()))))
    return;
  auto file = query<IPersistFile>(link.get());
  if (!file || FAILED(file->Load(lnk.c_str(), STGM_READWRITE))) return;
  wchar_t target[MAX_PATH] = {};
  if (FAILED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) ||
      CompareStringOrdinal(target, -1, module_path().c_str(), -1, TRUE) != CSTR_EQUAL)
    return;
  auto store = query<IPropertyStore>(link.get());
  if (!store) return;
  PROPVARIANT have;
  PropVariantInit(&have);
  const bool same = SUCCEEDED(store->GetValue(PKEY_AppUserModel_ID, &have)) && have.vt == VT_LPWSTR && have.pwszVal &&
                    id == have.pwszVal;
  PropVariantClear(&have);
  if (same) return;
  PROPVARIANT value;
  if (FAILED(InitPropVariantFromString(id.c_str(), &value))) return;
  if (SUCCEEDED(store->SetValue(PKEY_AppUserModel_ID, value)) && SUCCEEDED(store->Commit()))
    (void)file->Save(lnk.c_str(), TRUE);
  PropVariantClear(&value);
}

}  // namespace

void claim_app_identity(const ShellSpec& plan) {
  if (plan.identity.identifier.empty()) return;
  const std::wstring id = widen(plan.identity.identifier);
  // Before any window: the taskbar groups windows by the ID they were made under.
  (void)SetCurrentProcessExplicitAppUserModelID(id.c_str());
  register_display(plan, id);
  mark_shortcut(plan, id);
}

}  // namespace shell::win32
