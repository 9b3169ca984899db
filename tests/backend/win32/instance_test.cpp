// One copy per user and launch at login on the Win32 backend, under wine64.
// Copies of this program (run with --copy) go through shell::run() as Lumora
// does (against the WebView2 double); the test starts them, talks to their
// pipe directly, and reads what each copy reports.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../shell/src/common/autostart.hpp"
#include "../../../shell/src/common/instance_protocol.hpp"
#include "../../../shell/src/common/app_core.hpp"
#include "shell/app.hpp"
#include "shell/win32/text.hpp"

namespace shell::win32 {
// instance_win32.cpp (declared in the backend's own header).
InstanceClaim claim_instance(const std::string& identifier, int argc, char** argv);
}  // namespace shell::win32

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace as = shell::autostart;

const std::string id = "com.lumora.instance-test";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void report(const std::string& line) {
  std::ofstream(env("INSTANCE_REPORT"), std::ios::app | std::ios::binary) << line << "\n";
}

std::wstring own_path() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

bool exists(const std::string& path) {
  return GetFileAttributesW(shell::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A copy: reports when setup ran and every hand-over; ends when the test
// makes the stop file. With --hang it also runs a worker that ignores the
// stop signal until the test makes the release file, so its end hangs in
// the join.
int run_copy(int argc, char** argv) {
  const bool hang = argc >= 2 && std::string(argv[1]) == "--hang";
  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", id};
  plan.app_pages_host = "lumora.localhost";
  plan.exit_when_last_window_closed = false;
  plan.setup = [hang](shell::App& app) -> shell::Status {
    report("ready " + std::to_string(GetCurrentProcessId()));
    if (hang)
      if (auto s = app.start_thread([] {
            while (!exists(env("INSTANCE_REPORT") + ".release")) std::this_thread::sleep_for(50ms);
          });
          !s)
        return s;
    return app.start_thread([&app] {
      while (app.stop_signal().wait_for(50ms))
        if (exists(env("INSTANCE_REPORT") + ".stop")) {
          report("ending " + std::to_string(GetCurrentProcessId()));
          app.exit(0);
          return;
        }
    });
  };
  plan.on_second_launch = [](shell::App&, std::vector<std::string> args, std::string cwd) {
    std::string line = "launch\t" + cwd;
    for (const auto& a : args) line += "\t" + a;
    report(line);
  };
  auto status = shell::run(std::move(plan), argc, argv);
  return status ? *status : 3;
}

std::wstring pipe_name() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE buf[256];
  DWORD size = sizeof buf;
  GetTokenInformation(token, TokenUser, buf, size, &size);
  CloseHandle(token);
  LPWSTR sid = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid);
  std::wstring name = L"\\\\.\\pipe\\" + shell::widen(id) + L"-" + sid;
  LocalFree(sid);
  return name;
}

class Win32Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    root_ = shell::narrow(tmp) + "lumora-instance-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryW(shell::widen(root_).c_str(), nullptr);
    report_ = root_ + "\\report";
    SetEnvironmentVariableW(L"INSTANCE_REPORT", shell::widen(report_).c_str());
    _putenv_s("INSTANCE_REPORT", report_.c_str());
  }
  void TearDown() override {
    for (HANDLE p : running_) {
      TerminateProcess(p, 9);
      WaitForSingleObject(p, 5000);
      CloseHandle(p);
    }
    std::error_code ec;
    std::filesystem::remove_all(shell::widen(root_), ec);
  }

  HANDLE start(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> all{"--copy"};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring line = shell::widen(as::windows_command_line(shell::narrow(own_path()), all));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const std::wstring dir = shell::widen(cwd);
    if (!CreateProcessW(own_path().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        cwd.empty() ? nullptr : dir.c_str(), &si, &pi)) {
      ADD_FAILURE() << "cannot start a copy: " << GetLastError();
      return nullptr;
    }
    CloseHandle(pi.hThread);
    running_.push_back(pi.hProcess);
    return pi.hProcess;
  }

  // The exit code, or -1 when the copy did not end in time.
  int finish(HANDLE p, DWORD ms = 60000) {
    if (!p || WaitForSingleObject(p, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    std::erase(running_, p);
    CloseHandle(p);
    return static_cast<int>(code);
  }

  std::vector<std::string> lines(const std::string& prefix) const {
    std::ifstream in(report_, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  bool wait_lines(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit = 60s) const {
    for (auto end = Clock::now() + limit; lines(prefix).size() < n;) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  void stop_copies() { std::ofstream(report_ + ".stop") << "stop"; }

  std::string root_, report_;
  std::vector<HANDLE> running_;
};

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Writes `bytes` as a start of the same user would; true when the running
// copy answered (it answers only a good message).
bool send_raw(const std::string& bytes) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 200 && pipe == INVALID_HANDLE_VALUE; ++i) {
    pipe = CreateFileW(pipe_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(25ms);
  }
  EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << "the pipe never opened";
  if (pipe == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  // The running copy closes on garbage at once, on a short message after its
  // read limit: either way the read ends.
  char c = 0;
  const bool answered = ReadFile(pipe, &c, 1, &n, nullptr) && n == 1;
  CloseHandle(pipe);
  return answered;
}

TEST_F(Win32Instance, ASecondStartHandsOverThroughThePipeAndGarbageIsRefused) {
  HANDLE first = start({});
  ASSERT_TRUE(wait_lines("ready", 1));

  const std::string dir = root_ + "\\some dir";
  CreateDirectoryW(shell::widen(dir).c_str(), nullptr);
  EXPECT_EQ(finish(start({"--minimized", "x y"}, dir)), 0);
  ASSERT_TRUE(wait_lines("launch", 1));
  EXPECT_EQ(lines("launch")[0], "launch\t" + dir + "\t--minimized\tx y");

  EXPECT_FALSE(send_raw("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_FALSE(send_raw("LMHO" + u32(1) + u32(0xffffffffu)));
  EXPECT_FALSE(send_raw("LMHO" + u32(1) + u32(9) + u32(1) + "/" + u32(0) + u32(1000000)));
  EXPECT_FALSE(send_raw("LMH"));  // then silence: let go after the read limit

  EXPECT_EQ(finish(start({"again"})), 0);
  ASSERT_TRUE(wait_lines("launch", 2));
  EXPECT_EQ(lines("launch")[1].substr(lines("launch")[1].rfind('\t')), "\tagain");
  EXPECT_EQ(lines("launch").size(), 2u);
  EXPECT_EQ(lines("ready").size(), 1u);

  stop_copies();
  EXPECT_EQ(finish(first), 0);
}

TEST_F(Win32Instance, ACrashedCopyNeverBlocksTheNextStart) {
  HANDLE first = start({});
  ASSERT_TRUE(wait_lines("ready", 1));
  TerminateProcess(first, 9);
  EXPECT_EQ(finish(first), 9);
  HANDLE next = start({});
  ASSERT_TRUE(wait_lines("ready", 2));
  EXPECT_EQ(finish(start({"two"})), 0);
  ASSERT_TRUE(wait_lines("launch", 1));
  stop_copies();
  EXPECT_EQ(finish(next), 0);
}

TEST_F(Win32Instance, AStartAfterQuitIsNotHandedToTheEndingCopy) {
  HANDLE first = start({"--hang"});
  ASSERT_TRUE(wait_lines("ready", 1));
  stop_copies();
  ASSERT_TRUE(wait_lines("ending", 1));
  // The quit reaches the loop at once; the join of the hung worker never ends.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the first copy should still be ending";

  // The next start becomes a running copy of its own (it ends at once: the
  // stop file is there) instead of handing over to one that shows nothing.
  HANDLE next = start({"next"});
  EXPECT_TRUE(wait_lines("ready", 2, 20s));
  EXPECT_EQ(finish(next), 0);
  EXPECT_TRUE(lines("launch").empty());

  std::ofstream(report_ + ".release") << "release";
  EXPECT_EQ(finish(first), 0);
}

// A running copy that is ending refuses the start (its program would never
// show it): the start tries again, and once that copy is gone it becomes the
// running copy itself. Served in this process, which plays the ending copy.
TEST_F(Win32Instance, AStartRefusedByAnEndingCopyRunsOnceThatCopyIsGone) {
  char name[] = "lumora";
  char* argv[] = {name, nullptr};
  auto claim = shell::win32::claim_instance(id, 1, argv);
  ASSERT_TRUE(claim.endpoint);
  std::atomic<int> offered{0};
  ASSERT_TRUE(claim.endpoint->serve([&](shell::instance::Handover) {
    ++offered;
    return false;
  }));
  HANDLE next = start({"late"});
  for (auto end = Clock::now() + 30s; offered < 2 && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  EXPECT_GE(offered.load(), 2) << "the refused start did not try again";
  EXPECT_EQ(WaitForSingleObject(next, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the refused start ended";
  claim.endpoint.reset();  // the ending copy's end
  EXPECT_TRUE(wait_lines("ready", 1, 30s)) << "the start never became the running copy";
  EXPECT_TRUE(lines("launch").empty());
  stop_copies();
  EXPECT_EQ(finish(next), 0);
}

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* approved_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring run_value() {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, run_key, shell::widen(id).c_str(), RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, buf,
                   &size) != ERROR_SUCCESS)
    return L"<none>";
  return buf;
}

TEST(Win32Autostart, RunKeyRoundTrip) {
  const std::wstring name = shell::widen(id);
  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, false));
  EXPECT_FALSE(*as::is_enabled(id));

  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, true));
  EXPECT_EQ(run_value(), L"\"" + own_path() + L"\" --minimized");
  EXPECT_TRUE(*as::is_enabled(id));

  // Switched off in Task Manager: not enabled; enabling again switches it on.
  const BYTE disabled[12] = {3};
  RegSetKeyValueW(HKEY_CURRENT_USER, approved_key, name.c_str(), REG_BINARY, disabled, sizeof disabled);
  EXPECT_FALSE(*as::is_enabled(id));
  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, true));
  EXPECT_TRUE(*as::is_enabled(id));

  // Another program under our name, then ours written by hand (an
  // expandable value, other letter case).
  const std::wstring other = L"\"C:\\Other\\lumora.exe\" --minimized";
  RegSetKeyValueW(HKEY_CURRENT_USER, run_key, name.c_str(), REG_SZ, other.c_str(), DWORD((other.size() + 1) * 2));
  EXPECT_FALSE(*as::is_enabled(id));
  std::wstring path = own_path();
  const std::wstring folder = path.substr(0, path.rfind(L'\\'));
  SetEnvironmentVariableW(L"LUMORA_TEST_FOLDER", folder.c_str());
  std::wstring file = path.substr(path.rfind(L'\\'));
  CharUpperW(file.data());
  const std::wstring expandable = L"\"%LUMORA_TEST_FOLDER%" + file + L"\" --minimized";
  RegSetKeyValueW(HKEY_CURRENT_USER, run_key, name.c_str(), REG_EXPAND_SZ, expandable.c_str(),
                  DWORD((expandable.size() + 1) * 2));
  EXPECT_TRUE(*as::is_enabled(id));

  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, false));
  EXPECT_EQ(run_value(), L"<none>");
  EXPECT_FALSE(*as::is_enabled(id));
}

TEST(Win32Autostart, CommandLinesParseBackWithCommandLineToArgv) {
  const std::vector<std::vector<std::string>> cases = {{"--minimized"}, {"a b", ""},      {"say \"hi\""},
                                                       {"C:\\dir\\"},   {"C:\\my dir\\"}, {"a\\\\\"b", "tail\\"}};
  const std::string program = "C:\\Program Files\\Lumora\\lumora.exe";
  for (const auto& args : cases) {
    const std::wstring line = shell::widen(as::windows_command_line(program, args));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < argc; ++i) got.push_back(shell::narrow(argv[i]));
    LocalFree(argv);
    std::vector<std::string> want{program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(got, want) << shell::narrow(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--copy") return run_copy(argc - 1, argv + 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
