// Installing on Windows: the installer goes to a new temporary folder and is
// started through the shell's "open" verb.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cctype>
#include <cwchar>
#include <cwctype>
#include <random>
#include <vector>

#include "../../common/update/updater_service.hpp"
#include "shell/win32/handle.hpp"
#include "shell/win32/text.hpp"

namespace shell::update {
namespace {

Unexpected<Error> system_error(const std::string& what, DWORD code = GetLastError()) {
  return fail(what + " failed (error " + std::to_string(code) + ")");
}

// A folder of our own under the user's temporary folder, made new each time so
// that nothing already there can stand in for the installer.
Result<std::wstring> new_temp_folder() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return system_error("finding the temporary folder");
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t name[32];
    swprintf(name, 32, L"lumora-update-%08x", static_cast<unsigned>(random()));
    std::wstring dir = std::wstring(base) + name;
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return system_error("creating a temporary folder");
  }
  return fail("creating a temporary folder failed: every name was taken");
}

Status write_file(const std::wstring& path, const std::vector<unsigned char>& bytes) {
  win32::Handle file = win32::file_handle(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return system_error("creating the installer file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 24));
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &wrote, nullptr)) return system_error("writing the installer");
    done += wrote;
  }
  if (!FlushFileBuffers(file.get())) return system_error("writing the installer");
  return {};
}

Status shell_open(const std::wstring& program, const std::wstring& parameters, const std::wstring& folder) {
  // The shell may use COM for the verb; this may be any thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL ok = ShellExecuteExW(&info);
  const DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!ok) return system_error("starting the installer", code);
  return {};
}

Status launch(const Installer& installer, const std::vector<std::string>& args) {
  auto folder = new_temp_folder();
  if (!folder) return fail(folder.error().message);
  const std::wstring file = *folder + L"\\" + widen(installer.file_name);
  if (auto s = write_file(file, installer.bytes); !s) return s;
  if (installer.kind == PackageKind::nsis) return shell_open(file, widen(nsis_parameters(args)), *folder);
  wchar_t system[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return system_error("finding the system folder");
  const std::wstring msiexec = std::wstring(system) + L"\\msiexec.exe";
  return shell_open(msiexec, widen(msi_parameters(narrow(file), args)), *folder);
}

// "lumora-update-" and eight hex digits: the folders new_temp_folder() makes.
bool is_update_folder_name(const wchar_t* name) {
  if (wcsncmp(name, L"lumora-update-", 14) != 0 || wcslen(name) != 22) return false;
  for (const wchar_t* c = name + 14; *c; ++c)
    if (!iswxdigit(*c)) return false;
  return true;
}

// Removes the files of one update folder, then the folder. An installer still
// running keeps its file, and so the folder, until a later start.
void remove_update_folder(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((dir + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(dir.c_str());
}

// The installer kind of the running copy: the file "install-kind" beside the
// program, written by the installer, holding "nsis" or "msi".
std::string installer_kind() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "unknown";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return "unknown";
  // Read with the file API: iostreams would add their locales to the program.
  win32::Handle file =
      win32::file_handle(CreateFileW((path.substr(0, slash + 1) + L"install-kind").c_str(), GENERIC_READ,
                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return "unknown";
  char text[16] = {};
  DWORD got = 0;
  if (!ReadFile(file.get(), text, sizeof text - 1, &got, nullptr)) return "unknown";
  std::string word(text, got);
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) word.erase(0, 1);
  return word == "nsis" || word == "msi" ? word : "unknown";
}

}  // namespace

void remove_earlier_update_folders() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((std::wstring(base) + L"lumora-update-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::wstring> folders;
  do {
    // Only our own folders, never a link that could lead elsewhere.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        is_update_folder_name(found.cFileName))
      folders.push_back(std::wstring(base) + found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (const auto& dir : folders) remove_update_folder(dir);
}

Host platform_host(std::string current_version, std::vector<std::string> args, std::function<void()> exit_program) {
  Host host;
  host.current_version = std::move(current_version);
  host.args = std::move(args);
  host.target = "windows";
  host.installer_kind = installer_kind();
  host.launch = launch;
  host.exit_program = std::move(exit_program);
  return host;
}

}  // namespace shell::update
