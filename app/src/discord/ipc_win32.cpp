// Named-pipe transport: Discord clients on Windows listen on
// "\\.\pipe\discord-ipc-N". Synchronous file I/O.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ipc.hpp"
#include "shell/win32/handle.hpp"
#include "shell/win32/text.hpp"

namespace lumora::discord {
namespace {

using shell::widen;

using std::chrono::steady_clock;

using shell::win32::file_handle;
using shell::win32::Handle;

shell::Unexpected<shell::Error> win_failure(const char* what) {
  return shell::fail(std::string(what) + " failed, error " + std::to_string(GetLastError()));
}

// The user SID in a token's TOKEN_USER block.
std::vector<BYTE> token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<BYTE> process_user(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
  return token_user(token.get());
}

// Pipe names are one namespace for every account on the machine: talk only to
// a server running as our own user.
bool server_is_our_user(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  auto theirs = process_user(process.get());
  auto ours = process_user(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                  reinterpret_cast<TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

class NamedPipe final : public Pipe {
 public:
  explicit NamedPipe(Handle h) : h_(std::move(h)) {}

  // Synchronous: Discord reads what it is sent, and frames are small.
  shell::Status write_all(std::span<const std::byte> bytes, Deadline) override {
    while (!bytes.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
      DWORD written = 0;
      if (!WriteFile(h_.get(), bytes.data(), chunk, &written, nullptr)) return win_failure("WriteFile");
      if (written == 0) return shell::fail("WriteFile wrote nothing");
      bytes = bytes.subspan(written);
    }
    return {};
  }

  // A synchronous ReadFile cannot be bounded in time, so wait by peeking and
  // read only what is already there.
  shell::Status read_exact(std::span<std::byte> out, Deadline deadline) override {
    while (!out.empty()) {
      DWORD available = 0;
      if (!PeekNamedPipe(h_.get(), nullptr, 0, nullptr, &available, nullptr)) return win_failure("PeekNamedPipe");
      if (available == 0) {
        if (steady_clock::now() >= deadline) return shell::fail("Discord did not answer in time");
        Sleep(2);
        continue;
      }
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size(), available));
      DWORD got = 0;
      if (!ReadFile(h_.get(), out.data(), chunk, &got, nullptr)) return win_failure("ReadFile");
      if (got == 0) return shell::fail("connection closed");
      out = out.subspan(got);
    }
    return {};
  }

 private:
  Handle h_;
};

class PipeTransport final : public Transport {
 public:
  explicit PipeTransport(std::string prefix) : prefix_(std::move(prefix)) {}

  shell::Result<std::unique_ptr<Pipe>> open(int index) override {
    const std::wstring name = widen(prefix_ + "discord-ipc-" + std::to_string(index));
    // Identification level only: the server may learn who we are, not act as us.
    Handle h = file_handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!h) return win_failure("CreateFileW");
    if (!server_is_our_user(h.get())) return shell::fail("pipe served by another user");
    return std::unique_ptr<Pipe>(std::make_unique<NamedPipe>(std::move(h)));
  }

 private:
  std::string prefix_;
};

}  // namespace

std::unique_ptr<Transport> system_transport() {
  return std::make_unique<PipeTransport>("\\\\.\\pipe\\");
}

std::unique_ptr<Transport> transport_at(std::string place) {
  return std::make_unique<PipeTransport>(std::move(place));
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace lumora::discord

#endif  // _WIN32
