// One copy per user: a later start hands its command line to the running copy
// over the named pipe \\.\pipe\<identifier>-<user SID>.
//
// The first pipe instance decides who serves (FILE_FLAG_FIRST_PIPE_INSTANCE);
// the name vanishes with its last handle, so a crash leaves nothing stale.
// Only this user (and SYSTEM) may open the pipe, only from this machine, and
// each end checks that the other end's process runs as this user, at an
// integrity level at least its own and outside any AppContainer: another user
// (or a sandboxed process of this one) could make a pipe of that name first,
// and must not receive our starts.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "../common/autostart.hpp"
#include "backend.hpp"
#include "shell/win32/handle.hpp"
#include "shell/win32/peer.hpp"
#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A new start's whole exchange (write, then the running copy's answer).
constexpr DWORD exchange_limit_ms = 1000;
// How long the running copy waits for one peer's whole message.
constexpr DWORD read_limit_ms = 2000;

using LocalMemory = UniqueHandle<CloseWith<HLOCAL, &LocalFree>>;

// The TOKEN_USER of a process, in a buffer of its own; empty when unknown.
std::vector<BYTE> token_user(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> out(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, out.data(), size, &size)) return {};
  return out;
}

PSID sid_of(std::vector<BYTE>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// The process runs as this user, at our integrity level or above, outside
// any AppContainer (shell/win32/peer.hpp).
bool same_user(DWORD pid) { return trusted_peer_process(pid); }

// Waits for an overlapped operation on `h` for up to `ms`, or until `stop` is
// set; cancels it otherwise. The bytes moved, or -1.
long finish_io(HANDLE h, OVERLAPPED& ov, DWORD ms, HANDLE stop = nullptr) {
  HANDLE waits[2] = {ov.hEvent, stop};
  const DWORD w = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, ms);
  DWORD n = 0;
  if (w != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &n, TRUE);
    return -1;
  }
  return GetOverlappedResult(h, &ov, &n, FALSE) ? static_cast<long>(n) : -1;
}

// Reads exactly `size` bytes into `out` before `deadline`.
bool read_exact(HANDLE h, HANDLE event, HANDLE stop, std::string& out, std::size_t size, Clock::time_point deadline) {
  while (out.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    char buf[4096];
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, size - out.size()));
    if (!ReadFile(h, buf, want, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) return false;
    const long n = finish_io(h, ov, static_cast<DWORD>(left), stop);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all(HANDLE h, HANDLE event, const std::string& data, DWORD ms) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov) && GetLastError() != ERROR_IO_PENDING)
    return false;
  return finish_io(h, ov, ms) == static_cast<long>(data.size());
}

using Reach = ClaimSteps::Reach;

Reach hand_over(const std::wstring& name, const std::string& message) {
  // Identification only: the running copy may learn who we are, not act as us.
  Handle pipe =
      file_handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  // Our own copy always lets us in: a refusal means another user's pipe.
  if (!pipe) return GetLastError() == ERROR_ACCESS_DENIED ? Reach::foreign : Reach::not_there;
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &server) || !same_user(server)) return Reach::foreign;
  // The running copy may now bring its window to the front.
  AllowSetForegroundWindow(server);
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event || !write_all(pipe.get(), event.get(), message, exchange_limit_ms)) return Reach::not_there;
  // The answer tells whether the program took it.
  std::string answer;
  if (!read_exact(pipe.get(), event.get(), nullptr, answer, 1,
                  Clock::now() + std::chrono::milliseconds(exchange_limit_ms)))
    return Reach::unanswered;
  if (answer[0] == instance::ack) return Reach::handed_over;
  return answer[0] == instance::refused ? Reach::refused : Reach::unanswered;
}

Result<std::wstring> user_sid() {
  auto user = token_user(GetCurrentProcess());
  if (user.empty()) return fail("cannot read this process's user");
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid_of(user), &text)) return fail("cannot name this process's user");
  LocalMemory owned(text);
  return std::wstring(text);
}

instance::Handover this_start(int argc, char** argv) {
  instance::Handover h;
  for (int i = 1; i < argc; ++i) h.args.emplace_back(argv[i]);
  std::wstring cwd(GetCurrentDirectoryW(0, nullptr), L'\0');
  const DWORD n = cwd.empty() ? 0 : GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  if (n > 0 && n < cwd.size()) h.cwd = narrow(std::wstring_view(cwd.data(), n));
  return h;
}

}  // namespace

// Serves one peer at a time on a thread of its own, which it joins when
// released: the pipe closes the moment the program starts ending, whatever
// its other threads are doing.
class InstanceServer : public InstanceEndpoint {
 public:
  InstanceServer(Handle pipe, LocalMemory descriptor)
      : pipe_(std::move(pipe)), descriptor_(std::move(descriptor)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~InstanceServer() override {
    if (stop_) SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  Status serve(std::function<bool(instance::Handover)> deliver) override {
    if (!stop_) return fail("cannot make an event: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    try {
      thread_ = std::thread([this, deliver = std::move(deliver)] { run(deliver); });
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start the hand-over thread: ") + e.what());
    }
    return {};
  }

 private:
  bool stopping() const { return WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0; }

  // One peer at a time: its message within the read limit, the answer, then
  // a moment for the peer to read it and go.
  void serve_one(HANDLE event, const std::function<bool(instance::Handover)>& deliver) {
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe_.get(), &client) || !same_user(client)) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(read_limit_ms);
    std::string message;
    if (!read_exact(pipe_.get(), event, stop_.get(), message, instance::header_size, deadline)) return;
    auto size = instance::message_size(message);
    if (!size || !read_exact(pipe_.get(), event, stop_.get(), message, *size, deadline)) return;
    auto handover = instance::decode(message);
    if (!handover) return;
    // A start that gave up waiting tries again: its message is not taken.
    DWORD waiting = 0;
    if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &waiting, nullptr)) return;
    const char answer = deliver(std::move(*handover)) ? instance::ack : instance::refused;
    if (write_all(pipe_.get(), event, std::string(1, answer), 500)) {
      std::string rest;  // ends when the peer closes its end
      (void)read_exact(pipe_.get(), event, stop_.get(), rest, 1, Clock::now() + 500ms);
    }
  }

  void run(const std::function<bool(instance::Handover)>& deliver) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return;
    while (!stopping()) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      bool connected = ConnectNamedPipe(pipe_.get(), &ov) != 0;
      const DWORD err = connected ? ERROR_SUCCESS : GetLastError();
      if (err == ERROR_IO_PENDING)
        connected = finish_io(pipe_.get(), ov, INFINITE, stop_.get()) >= 0;
      else if (err == ERROR_PIPE_CONNECTED)
        connected = true;
      if (stopping()) break;
      if (connected)
        serve_one(event.get(), deliver);
      else if (WaitForSingleObject(stop_.get(), 25) == WAIT_OBJECT_0)
        break;  // a peer that came and went; never spin
      DisconnectNamedPipe(pipe_.get());
    }
  }

  Handle pipe_;
  LocalMemory descriptor_;
  Handle stop_;
  std::thread thread_;  // last: joined before the handles close
};

InstanceClaim claim_instance(const std::string& identifier, int argc, char** argv) {
  // Anything that keeps the hand-over from working leaves this copy running
  // on its own rather than refusing to start.
  if (!autostart::safe_identifier(identifier)) return {};
  auto sid = user_sid();
  if (!sid) return {};
  const std::wstring name = L"\\\\.\\pipe\\" + widen(identifier) + L"-" + *sid;
  auto message = handover_message(this_start(argc, argv));
  if (!message) return {};

  // Full access for this user and SYSTEM, nobody else; not inherited.
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")(A;;GA;;;SY)";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return {};
  LocalMemory descriptor(sd);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};

  ClaimSteps steps;
  steps.listen = [&](std::unique_ptr<InstanceEndpoint>& endpoint) {
    Handle pipe = file_handle(
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 512,
                         static_cast<DWORD>(instance::max_message), 0, &attributes));
    if (!pipe) {
      const DWORD err = GetLastError();
      return err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY ? ClaimSteps::Listen::taken
                                                                   : ClaimSteps::Listen::impossible;
    }
    endpoint = std::make_unique<InstanceServer>(std::move(pipe), std::move(descriptor));
    return ClaimSteps::Listen::serving;
  };
  steps.hand_over = [&] { return hand_over(name, *message); };
  return shell::claim_instance(steps);
}

}  // namespace shell::win32
