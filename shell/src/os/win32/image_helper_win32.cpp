// The image helper on Windows: this program's own executable, started
// suspended, put in a job object that limits its memory and CPU time and
// kills it when the job's handle closes, then resumed; the picture on a pipe
// as stdin, the answer on another as stdout.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../../common/image.hpp"
#include "shell/win32/handle.hpp"
#include "shell/win32/text.hpp"

namespace shell::image {

namespace helper {

// The job set the limits before the process ran its first instruction.
Status limit_self(const HelperLimits&) { return {}; }

Result<std::vector<unsigned char>> read_input(std::size_t max) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return fail("image: the helper has no input");
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, chunk, sizeof chunk, &n, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return bytes;
      return fail("image: cannot read the picture");
    }
    if (n == 0) return bytes;
    if (bytes.size() + n > max) return fail("image: the picture is too large");
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

bool write_output(const unsigned char* data, std::size_t size) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &n, nullptr) || n == 0)
      return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace helper

namespace {

using win32::Handle;

std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string failed(const char* step) {
  char code[16];
  std::snprintf(code, sizeof code, "%lu", static_cast<unsigned long>(GetLastError()));
  return std::string("image: ") + step + " failed (" + code + ")";
}

// The attribute list that lets the helper inherit these handles and no others.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~InheritOnly() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

}  // namespace

Result<std::vector<unsigned char>> to_png_in_helper(const std::vector<unsigned char>& bytes, int max_px,
                                                    const StopSignal& stop, const HelperLimits& limits) {
  if (auto allowed = helper::check_request(bytes, max_px, stop, limits); !allowed) return fail(allowed.error().message);
  const auto deadline = std::chrono::steady_clock::now() + limits.wall;
  const std::wstring self = own_path();
  if (self.empty()) return fail(failed("finding the program"));

  // The child's ends inheritable, ours not.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle in_child, in_parent, out_parent, out_child;
  if (!CreatePipe(in_child.put(), in_parent.put(), &inheritable, 0) ||
      !CreatePipe(out_parent.put(), out_child.put(), &inheritable, 0))
    return fail(failed("making the helper's pipes"));
  SetHandleInformation(in_parent.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_parent.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul = win32::file_handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                              OPEN_EXISTING, 0, nullptr));
  if (!nul) return fail(failed("opening NUL"));
  InheritOnly inherit({in_child.get(), out_child.get(), nul.get()});
  if (!inherit.ok()) return fail(failed("listing the helper's handles"));

  std::wstring command = L"\"" + self + L"\"";
  for (const auto& a : helper::arguments(max_px, limits)) command += L" " + widen(a);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_child.get();
  startup.StartupInfo.hStdOutput = out_child.get();
  startup.StartupInfo.hStdError = nul.get();
  startup.lpAttributeList = inherit.get();
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &started))
    return fail(failed("starting the helper"));
  Handle process(started.hProcess), thread(started.hThread);
  in_child.reset();
  out_child.reset();
  nul.reset();

  // Limits before its first instruction; the job's last handle closing (at
  // every return below, or when the program itself dies) kills it.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
  limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_PROCESS_TIME |
                                           JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                           JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  limit.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = static_cast<LONGLONG>(limits.cpu_seconds) * 10'000'000;
  limit.ProcessMemoryLimit = limits.memory_bytes;
  if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limit, sizeof limit) ||
      !AssignProcessToJobObject(job.get(), process.get())) {
    const std::string why = failed("limiting the helper");
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return fail(why);
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const std::string why = failed("starting the helper");
    TerminateJobObject(job.get(), 1);
    return fail(why);
  }
  thread.reset();

  // Blocking pipe calls on two threads of their own: both return once the
  // helper has ended, however it ended.
  const std::size_t max_output = static_cast<std::size_t>(max_px) * static_cast<std::size_t>(max_px) * 4 + (64 << 10);
  std::vector<unsigned char> answer;
  std::atomic<bool> too_much{false};
  std::thread writer([&bytes, in = std::move(in_parent)] {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      DWORD n = 0;
      const DWORD step = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
      if (!WriteFile(in.get(), bytes.data() + sent, step, &n, nullptr) || n == 0) break;
      sent += n;
    }
  });
  std::thread reader([&, out = std::move(out_parent)] {
    unsigned char chunk[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(out.get(), chunk, sizeof chunk, &n, nullptr) || n == 0) return;
      if (answer.size() + n > max_output) {
        too_much = true;
        TerminateJobObject(job.get(), 1);
        return;
      }
      answer.insert(answer.end(), chunk, chunk + n);
    }
  });

  Handle stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto on_stop = stop.on_stop([&stopped] { SetEvent(stopped.get()); });
  const HANDLE waits[] = {process.get(), stopped.get()};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const DWORD woke = WaitForMultipleObjects(stopped ? 2 : 1, waits, FALSE,
                                            static_cast<DWORD>(std::max<long long>(0, left.count())));
  const bool too_long = woke == WAIT_TIMEOUT;
  if (woke != WAIT_OBJECT_0) {
    TerminateJobObject(job.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
  }
  on_stop = {};
  writer.join();
  reader.join();
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);

  if (stop.stop_requested()) return fail("image: the program is ending");
  if (too_long) return fail("image: the picture took too long to decode");
  if (too_much) return fail("image: the decoder said too much");
  if (code == 0) {
    static constexpr unsigned char png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (answer.size() < sizeof png_signature || !std::equal(std::begin(png_signature), std::end(png_signature), answer.begin()))
      return fail("image: the decoder gave no PNG");
    return answer;
  }
  if (code == 1 && !answer.empty() && answer.size() < 4096) return fail(std::string(answer.begin(), answer.end()));
  char text[64];
  std::snprintf(text, sizeof text, "image: the decoder failed (0x%08lX)", static_cast<unsigned long>(code));
  return fail(text);
}

}  // namespace shell::image
