// What the Windows ring's test programs share: reading the WebView2 double's
// log, waiting for it, and a default browser of their own.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumora_double.h"

namespace ring {

using namespace std::chrono_literals;

inline std::vector<std::string> double_log() {
  std::vector<std::string> out;
  for (int i = 0, n = lumora_double_log_count(); i < n; ++i) {
    std::string s(lumora_double_log_entry(i, nullptr, 0) + 1, '\0');
    lumora_double_log_entry(i, s.data(), s.size());
    s.pop_back();
    out.push_back(s);
  }
  return out;
}

// Entries that begin with `prefix`.
inline std::vector<std::string> entries(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& e : double_log())
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

inline bool has_entry(const std::string& exact) {
  for (auto& e : double_log())
    if (e == exact) return true;
  return false;
}

inline std::string dump_log() {
  std::string s;
  for (auto& e : double_log()) s += "  " + e.substr(0, 200) + "\n";
  return s;
}

// Polls `done` until it holds, `limit` passes or `give_up` holds.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms,
                     const std::function<bool()>& give_up = nullptr) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (give_up && give_up()) return false;
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A JSON string holding `text` (quotes and backslashes are all the tests need).
inline std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

// A web message as bridge_webview2.js posts it: a string of JSON around the
// page's call text, which bridge_page.js writes with the arguments as JSON.
inline std::string call_message(const std::string& call, const std::string& origin) {
  return R"({"kind":"call","origin":)" + quoted(origin) + R"(,"call":)" + quoted(call) + "}";
}
inline std::string call(int id, const std::string& cmd, const std::string& origin, const std::string& args = "{}") {
  return call_message(R"({"id":)" + std::to_string(id) + R"(,"cmd":)" + quoted(cmd) + R"(,"args":)" + args + "}", origin);
}

// The reply posted back to webview `webview` for call `id`, or "" after `limit`.
inline std::string reply_for(int id, std::chrono::milliseconds limit = 2000ms, int webview = 0) {
  const std::string prefix = "post-string wv" + std::to_string(webview) + " ";
  const std::string mark = prefix + "{\"id\":" + std::to_string(id) + ",";
  std::string found;
  wait_for(
      [&] {
        auto r = entries(mark);
        if (!r.empty()) found = r.front().substr(prefix.size());
        return !found.empty();
      },
      limit);
  return found;
}

// The top-level window of process `pid` with this class, or null. Tests of
// one build share a wine prefix, so windows of other tests' programs exist too.
inline HWND window_of(DWORD pid, const wchar_t* cls) {
  struct Search {
    DWORD pid;
    const wchar_t* cls;
    HWND found;
  } search{pid, cls, nullptr};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* want = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (owner != want->pid || std::wstring(name) != want->cls) return TRUE;
        want->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

inline std::string temp_path(const char* name) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  return std::string(temp) + name;
}

// Starts a program of the machine under wine (wine starts Unix programs too),
// in `directory`: for what wine's own calls cannot make. Waiting on it ends
// before it has (wine does not follow a Unix process to its end): the
// callers wait for what it makes.
inline bool start_unix(const std::wstring& program, std::wstring command_line, const std::string& directory) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring where(directory.begin(), directory.end());
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, where.c_str(), &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

inline std::string temp_folder() {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  return temp;
}
inline bool exists_here(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A link named `name` in the temporary folder to `target` (relative to the
// link's folder). Wine 8 makes no reparse point of its own
// (CreateSymbolicLinkW answers yes and makes nothing, FSCTL_SET_REPARSE_POINT
// is not supported); a Unix symbolic link to a folder is what it shows as one
// (a folder with FILE_ATTRIBUTE_REPARSE_POINT). Made with the machine's ln;
// true once it leads somewhere.
inline bool temp_link(const std::string& name, const std::string& target) {
  const std::wstring line =
      L"ln -s " + std::wstring(target.begin(), target.end()) + L" " + std::wstring(name.begin(), name.end());
  if (!start_unix(L"Z:\\bin\\ln", line, temp_folder())) return false;
  std::string windows_name = name;
  for (auto& c : windows_name)
    if (c == '/') c = '\\';
  return wait_for([&] { return exists_here(temp_folder() + windows_name); }, 10s);
}
// Removes a name in the temporary folder with the machine's rm, which never
// follows a link (wine cannot remove a Unix link to a folder). Waits until
// the name is gone (a link that leads nowhere cannot be seen from here).
inline void temp_remove(const std::string& name) {
  // Only what is there: an rm that starts late would take what is made next.
  if (!exists_here(temp_folder() + name)) return;
  start_unix(L"Z:\\bin\\rm", L"rm -rf " + std::wstring(name.begin(), name.end()), temp_folder());
  wait_for([&] { return !exists_here(temp_folder() + name); }, 10s);
}

// The prefix's handler of https and mailto: this program started with
// --record-open URL (see record_open), which appends the address to a file.
// HKCU and HKLM classes, as wine's ShellExecute reads them.
class OpenerHook {
 public:
  OpenerHook() {
    std::remove(record_path().c_str());
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --record-open \"%1\"";
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
      for (const wchar_t* scheme : {L"https", L"mailto"}) {
        std::wstring base = std::wstring(L"Software\\Classes\\") + scheme;
        HKEY key = nullptr;
        if (RegCreateKeyExW(root, base.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
          RegSetValueExW(key, L"URL Protocol", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
          RegCloseKey(key);
        }
        if (RegCreateKeyExW(root, (base + L"\\shell\\open\\command").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
          RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                         static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
          RegCloseKey(key);
        }
      }
  }
  static std::string record_path() { return temp_path("lumora-ring-opened.txt"); }
  std::string opened() const { return read_file(record_path()); }
};

// Call first in main(): true when this run is the prefix's browser.
inline bool record_open(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--record-open") return false;
  std::ofstream(OpenerHook::record_path(), std::ios::app) << argv[2] << "\n";
  return true;
}

// The runtime classes the media controls' double stands for.
inline constexpr const wchar_t* smtc_double_classes[] = {L"Windows.Media.SystemMediaTransportControls",
                                                         L"Windows.Media.SystemMediaTransportControlsTimelineProperties",
                                                         L"Windows.Storage.Streams.RandomAccessStreamReference"};
inline constexpr const wchar_t* activatable_classes = L"Software\\Microsoft\\WindowsRuntime\\ActivatableClassId\\";

// Registers smtc_double.dll (beside this program) for those classes in this
// prefix, as an in-process class (ActivationType 0) with its DllPath, where
// combase looks for it; or removes the registration. True when done.
inline bool register_smtc_double(bool on) {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dll(exe, n);
  dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"smtc_double.dll";
  for (const wchar_t* cls : smtc_double_classes) {
    const std::wstring key = std::wstring(activatable_classes) + cls;
    if (!on) {
      const LSTATUS gone = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
      if (gone != ERROR_SUCCESS && gone != ERROR_FILE_NOT_FOUND) return false;
      continue;
    }
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS)
      return false;
    const DWORD in_process = 0;
    const bool ok =
        RegSetValueExW(k, L"DllPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                       static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
        RegSetValueExW(k, L"ActivationType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&in_process), sizeof in_process) ==
            ERROR_SUCCESS;
    RegCloseKey(k);
    if (!ok) return false;
  }
  return true;
}

}  // namespace ring
