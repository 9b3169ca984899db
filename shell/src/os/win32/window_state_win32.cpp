// The window-state file on disk, the Windows way: read whole, replaced by
// MoveFileEx once the new content is flushed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "../../common/profile.hpp"
#include "../../common/window_state.hpp"
#include "shell/win32/handle.hpp"
#include "shell/win32/text.hpp"

namespace shell {
namespace {

Unexpected<Error> system_error(const std::string& what, DWORD code = GetLastError()) {
  return fail(what + " (error " + std::to_string(code) + ")");
}

}  // namespace

Result<std::string> read_small_file(const std::string& path, std::size_t limit) {
  win32::Handle file = win32::file_handle(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return system_error("cannot open " + path);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return system_error("cannot read " + path);
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > limit) return fail(path + " is too large");
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    DWORD n = 0;
    if (!ReadFile(file.get(), text.data() + have, static_cast<DWORD>(text.size() - have), &n, nullptr))
      return system_error("cannot read " + path);
    if (n == 0) break;
    have += n;
  }
  text.resize(have);
  return text;
}

Status write_file_atomically(const std::string& path, std::string_view content, const WriteHook& hook) {
  const auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return fail("no full file name: " + path);
  // Parents first (%APPDATA% exists; a test's folder may not).
  const std::string folder = path.substr(0, slash);
  for (auto at = folder.find_first_of("\\/", 3); at != std::string::npos; at = folder.find_first_of("\\/", at + 1))
    CreateDirectoryW(widen(folder.substr(0, at)).c_str(), nullptr);
  if (auto made = prepare_private_folder(folder); !made) return made;

  // A name of its own, made new: two copies saving at once must not write
  // into one file.
  static std::atomic<unsigned> serial{0};
  const std::wstring target = widen(path);
  std::wstring temporary;
  win32::Handle file;
  for (int attempt = 0; !file && attempt < 100; ++attempt) {
    temporary = target + L".tmp." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(serial++);
    file = win32::file_handle(
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file) return system_error("cannot make a temporary file beside " + path);
  auto abandon = [&](Unexpected<Error> why) -> Status {
    file.reset();
    DeleteFileW(temporary.c_str());
    return why;
  };

  const RawWrite raw = [h = file.get()](std::string_view chunk) -> Result<std::size_t> {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(chunk.size(), 1u << 20));
    if (!WriteFile(h, chunk.data(), want, &n, nullptr)) return system_error("cannot write");
    return static_cast<std::size_t>(n);
  };
  while (!content.empty()) {
    auto n = hook ? hook(content, raw) : raw(content);
    if (!n) return abandon(fail(n.error().message + " " + narrow(temporary)));
    if (*n == 0) return abandon(fail("nothing written to " + narrow(temporary)));
    content.remove_prefix(std::min(*n, content.size()));
  }
  // The data is on disk before the name points at it; the move itself is
  // written through before it returns.
  if (!FlushFileBuffers(file.get())) {
    const DWORD code = GetLastError();
    return abandon(system_error("cannot flush " + narrow(temporary), code));
  }
  file.reset();
  if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return abandon(system_error("cannot replace " + path));
  return {};
}

}  // namespace shell
