// Named-pipe transport: Discord clients on Windows listen on
// "\\.\pipe\discord-ipc-N". Overlapped I/O, each transfer bounded by its deadline
// and by the program's stop.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "ipc.hpp"
#include "shell/win32/handle.hpp"
#include "shell/win32/peer.hpp"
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

// Pipe names are one namespace for every account on the machine: talk only to
// a server running as our own user, at our integrity level or above and
// outside any AppContainer (shell/win32/peer.hpp).
bool server_is_our_user(HANDLE pipe) {
  ULONG pid = 0;
  return GetNamedPipeServerProcessId(pipe, &pid) && shell::win32::trusted_peer_process(pid);
}

class NamedPipe final : public Pipe {
 public:
  // `stopped` is set once `stop` (if any) is requested; every transfer waits
  // for it beside its own end.
  NamedPipe(Handle h, Handle event, Handle stopped, const shell::StopSignal* stop)
      : h_(std::move(h)), event_(std::move(event)), stopped_(std::move(stopped)) {
    if (stop) on_stop_ = stop->on_stop([e = stopped_.get()] { SetEvent(e); });
  }

  // A client that stops reading fills the pipe and would block a plain
  // WriteFile for ever, and the program's end with it: writes have the same
  // deadline as reads.
  shell::Status write_all(std::span<const std::byte> bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
      DWORD written = 0;
      if (auto s = transfer(true, const_cast<std::byte*>(bytes.data()), chunk, &written, deadline); !s) return s;
      if (written == 0) return shell::fail("WriteFile wrote nothing");
      bytes = bytes.subspan(written);
    }
    return {};
  }

  shell::Status read_exact(std::span<std::byte> out, Deadline deadline) override {
    while (!out.empty()) {
      DWORD got = 0;
      if (auto s = transfer(false, out.data(), static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 20)), &got,
                            deadline);
          !s)
        return s;
      if (got == 0) return shell::fail("connection closed");
      out = out.subspan(got);
    }
    return {};
  }

 private:
  // One overlapped transfer, bounded by the deadline and the stop: past
  // either the transfer is cancelled, and its end awaited before its
  // OVERLAPPED (and the caller's buffer) goes.
  shell::Status transfer(bool write, std::byte* data, DWORD size, DWORD* done, Deadline deadline) {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ResetEvent(event_.get());
    const BOOL started = write ? WriteFile(h_.get(), data, size, nullptr, &ov) : ReadFile(h_.get(), data, size, nullptr, &ov);
    if (!started && GetLastError() != ERROR_IO_PENDING) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return shell::fail("connection closed");
      return win_failure(write ? "WriteFile" : "ReadFile");
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    const DWORD wait = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
    const HANDLE waits[2] = {event_.get(), stopped_.get()};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, wait);
    if (woke != WAIT_OBJECT_0) {
      CancelIoEx(h_.get(), &ov);
      GetOverlappedResult(h_.get(), &ov, done, TRUE);
      if (woke == WAIT_OBJECT_0 + 1) return shell::fail("the program is ending");
      return shell::fail(write ? "Discord did not take what was sent in time" : "Discord did not answer in time");
    }
    if (!GetOverlappedResult(h_.get(), &ov, done, FALSE)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return shell::fail("connection closed");
      return win_failure(write ? "WriteFile" : "ReadFile");
    }
    return {};
  }

  Handle h_;
  Handle event_;
  Handle stopped_;
  shell::StopSignal::Callback on_stop_;  // last: unregistered before the event it sets closes
};

class PipeTransport final : public Transport {
 public:
  PipeTransport(std::string prefix, const shell::StopSignal* stop) : prefix_(std::move(prefix)), stop_(stop) {}

  shell::Result<std::unique_ptr<Pipe>> open(int index) override {
    const std::wstring name = widen(prefix_ + "discord-ipc-" + std::to_string(index));
    // Identification level only: the server may learn who we are, not act as us.
    Handle h = file_handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!h) return win_failure("CreateFileW");
    if (!server_is_our_user(h.get())) return shell::fail("pipe served by another user");
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event || !stopped) return win_failure("CreateEventW");
    return std::unique_ptr<Pipe>(std::make_unique<NamedPipe>(std::move(h), std::move(event), std::move(stopped), stop_));
  }

 private:
  std::string prefix_;
  const shell::StopSignal* stop_;
};

}  // namespace

std::unique_ptr<Transport> system_transport(const shell::StopSignal* stop) {
  return std::make_unique<PipeTransport>("\\\\.\\pipe\\", stop);
}

std::unique_ptr<Transport> transport_at(std::string place, const shell::StopSignal* stop) {
  return std::make_unique<PipeTransport>(std::move(place), stop);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace lumora::discord

#endif  // _WIN32
