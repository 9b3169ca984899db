// Launch at login, the Windows way: a value named by the identifier under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
#include <windows.h>

#include "../../common/autostart.hpp"
#include "shell/win32/text.hpp"

namespace shell::autostart {
namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Task Manager and Settings keep the user's "disabled" for a Run value.
constexpr const wchar_t* approved_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::string registry_error(const char* what, LONG code) {
  return std::string(what) + " (error " + std::to_string(code) + ")";
}

Result<std::wstring> own_program() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail("cannot find this program's path");
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return fail("this program's path is too long");
    path.resize(path.size() * 2);
  }
}

// The user switched the entry off in Task Manager: the first byte of the
// StartupApproved value is odd (2 and 6 say enabled, 3 and 7 disabled).
bool switched_off_by_user(const std::wstring& name) {
  BYTE data[16] = {};
  DWORD size = sizeof data;
  const LONG rc = RegGetValueW(HKEY_CURRENT_USER, approved_key, name.c_str(), RRF_RT_REG_BINARY, nullptr, data, &size);
  return rc == ERROR_SUCCESS && size >= 1 && (data[0] & 1) != 0;
}

}  // namespace

Result<bool> is_enabled(const std::string& identifier) {
  if (!safe_identifier(identifier)) return fail("the identifier cannot name a registry value");
  const std::wstring name = widen(identifier);
  std::wstring value;
  for (int attempt = 0;; ++attempt) {
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    // REG_SZ, or REG_EXPAND_SZ expanded.
    const LONG rc = RegGetValueW(HKEY_CURRENT_USER, run_key, name.c_str(), RRF_RT_REG_SZ, nullptr,
                                 value.empty() ? nullptr : value.data(), &size);
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if ((rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && value.empty())) && attempt < 4) {
      value.assign(size / sizeof(wchar_t) + 1, L'\0');
      continue;
    }
    if (rc != ERROR_SUCCESS) return fail(registry_error("cannot read the Run key", rc));
    value.resize(wcsnlen(value.c_str(), size / sizeof(wchar_t)));
    break;
  }
  auto program = own_program();
  if (!program) return fail(program.error().message);
  // In UTF-16 throughout: a path need not be valid UTF-16.
  const std::wstring named = windows_command_program(std::wstring_view(value));
  // Paths on Windows compare without regard to case.
  const bool ours = CompareStringOrdinal(named.c_str(), -1, program->c_str(), -1, TRUE) == CSTR_EQUAL;
  return ours && !switched_off_by_user(name);
}

Status set_enabled(const std::string&, const std::string& identifier, const std::vector<std::string>& args,
                   bool enabled) {
  if (!safe_identifier(identifier)) return fail("the identifier cannot name a registry value");
  const std::wstring name = widen(identifier);
  if (!enabled) {
    const LONG rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, name.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return fail(registry_error("cannot remove the Run value", rc));
    (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, approved_key, name.c_str());
    return {};
  }
  auto program = own_program();
  if (!program) return fail(program.error().message);
  // The path as the system gave it, never through UTF-8.
  std::vector<std::wstring> wide_args;
  for (const auto& a : args) wide_args.push_back(widen(a));
  const std::wstring line = windows_command_line(std::wstring_view(*program), wide_args);
  const LONG rc = RegSetKeyValueW(HKEY_CURRENT_USER, run_key, name.c_str(), REG_SZ, line.c_str(),
                                  static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return fail(registry_error("cannot write the Run value", rc));
  // Asked for from the program itself: an earlier "disabled" in Task Manager
  // would keep it from running.
  (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, approved_key, name.c_str());
  return {};
}

}  // namespace shell::autostart
