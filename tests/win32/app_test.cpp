// Lumora itself on the Win32 backend, under wine64 against the WebView2
// double: its real setup (presence worker, main window, autofill, update
// loop), the start screen's update check and hand-over to the service, and
// the updater's hand-over to an installer. The program is the ring variant,
// whose service is http://127.0.0.1:<port> and whose update key is the ring's
// own (tests/win32/app_ring.sh serves the feed and the service's address).
//
// Each case runs shell::run() once, in a process of its own; the hand-over
// case starts lumora.exe itself, twice.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lumora/app_icons.hpp"
#include "lumora/builtin_pages.hpp"
#include "lumora/config.hpp"
#include "main_window.hpp"
#include "ring_support.hpp"
#include "setup.hpp"
#include "webview_steps.hpp"

namespace {

using namespace std::chrono_literals;
using ring::call;
using ring::dump_log;
using ring::entries;
using ring::has_entry;
using ring::reply_for;
using ring::wait_for;

const std::string pages = "https://lumora.localhost";
const std::string service(lumora::config::service_origin);

// The program's arguments, handed on to an installer unchanged.
std::vector<std::string> program_args = {"lumora.exe", "--ring-arg", "two words"};

// Runs Lumora with `driver` on a thread of the program's own once setup has
// made the main window's webview. The driver ends the program (or it ends
// itself); a driver that waits must watch the stop signal.
shell::Result<int> run_lumora(std::function<void(shell::App&)> driver, std::chrono::seconds limit = 60s) {
  auto plan = lumora::make_shell_spec(lumora::builtin_pages(), lumora::app_icons(), false);
  auto setup = plan.setup;
  plan.setup = [setup, driver, limit](shell::App& app) -> shell::Status {
    if (auto s = setup(app); !s) return s;
    return app.start_thread([&app, driver, limit] {
      auto stopped = [&app] { return app.stop_signal().stop_requested(); };
      // The log first: asking the double for its webviews waits for the UI
      // thread, which may be ending (and joining this thread).
      if (!wait_for([] { return !entries("navigation wv0").empty() && lumora_double_webview_count() == 1; }, 10s,
                    stopped)) {
        if (!stopped()) ADD_FAILURE() << "the main window's webview never navigated\n" << dump_log();
        app.exit(9);
        return;
      }
      driver(app);
      // A program that should have ended by itself and has not.
      if (app.stop_signal().wait_for(limit)) {
        ADD_FAILURE() << "the program did not end\n" << dump_log();
        app.exit(9);
      }
    });
  };
  std::vector<char*> argv;
  for (auto& a : program_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return shell::run(std::move(plan), static_cast<int>(program_args.size()), argv.data());
}

// The reply's value for a call from the document at `source`.
std::string page_call(int id, const std::string& source, const std::string& cmd, const std::string& args = "{}") {
  const std::string origin = source.substr(0, source.find('/', 8));
  lumora_double_web_message(0, -1, source.c_str(), call(id, cmd, origin, args).c_str(), 1);
  return reply_for(id, 20s);
}

// The folder the ring script shares with this program (LUMORA_RING_DIR, a
// Linux path), as wine names it.
std::string ring_dir() {
  const char* dir = std::getenv("LUMORA_RING_DIR");
  std::string out = dir ? std::string("Z:") + dir : std::string();
  for (auto& c : out)
    if (c == '/') c = '\\';
  return out;
}

TEST(LumoraOnWindows, StartScreenChecksThenHandsOverToTheService) {
  ring::OpenerHook hook;
  std::string no_update, wrong_page, service_report;
  int to_service = -9, elsewhere = -9;
  auto status = run_lumora([&](shell::App& app) {
    // The start screen asks for the start-up update; no feed answers.
    no_update = page_call(1, pages + "/index.html", "startup_update");
    // Then it hands over to the service, by script.
    to_service = lumora_double_navigate(0, (service + "/").c_str(), 0, 0);
    // Grants follow the engine's address of the caller.
    wrong_page = page_call(2, service + "/", "startup_update");
    service_report = page_call(3, service + "/", "lm_now", R"({"p":7})");
    // A user's way off the service goes to the default browser.
    elsewhere = lumora_double_navigate(0, "https://elsewhere.example/story", 1, 0);
    wait_for([&] { return hook.opened().find("story") != std::string::npos; }, 10s);
    // Away mode's engine step, from this thread: low, then normal again.
    lumora::set_memory_target_low(*app.window("main"), true);
    lumora::set_memory_target_low(*app.window("main"), false);
    wait_for([] { return ring::entries("memory-level wv0").size() == 2; });
    app.exit(7);
  });
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 7);

  // One environment: the program's browser arguments and its profile folder.
  auto env = entries("environment ");
  ASSERT_EQ(env.size(), 1u) << dump_log();
  EXPECT_NE(env[0].find(" args=" + std::string(lumora::browser_args)), std::string::npos) << env[0];
  char local[MAX_PATH] = {};
  GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
  EXPECT_NE(env[0].find("user-data=" + std::string(local) + "\\com.lumora.desktop "), std::string::npos) << env[0];
  // The main window: the start screen, its script, its background, autofill on.
  EXPECT_FALSE(entries("navigate wv0 " + pages + "/index.html").empty()) << dump_log();
  bool desktop_script = false;
  for (auto& e : entries("add-script wv0"))
    if (e.find("__LM_DESKTOP__") != std::string::npos && e.find("\"1.5.3\"") != std::string::npos) desktop_script = true;
  EXPECT_TRUE(desktop_script) << dump_log();
  EXPECT_TRUE(has_entry("background wv0 12,10,18,255")) << dump_log();
  EXPECT_TRUE(has_entry("setting wv0 IsPasswordAutosaveEnabled=1")) << dump_log();
  EXPECT_TRUE(has_entry("setting wv0 IsGeneralAutofillEnabled=1")) << dump_log();

  EXPECT_NE(no_update.find(R"("ok":true,"value":"none")"), std::string::npos) << no_update;
  EXPECT_EQ(to_service, 0) << "the hand-over to the service loads in the window";
  EXPECT_NE(wrong_page.find(R"("kind":"permission")"), std::string::npos) << wrong_page;
  // Past the grant: the argument is what is wrong.
  EXPECT_NE(service_report.find(R"("kind":"argument")"), std::string::npos) << service_report;
  EXPECT_EQ(ring::entries("memory-level wv0"), (std::vector<std::string>{"memory-level wv0 1", "memory-level wv0 0"}));
  EXPECT_EQ(elsewhere, 1);
  EXPECT_NE(hook.opened().find("https://elsewhere.example/story"), std::string::npos) << hook.opened();
}

TEST(LumoraOnWindows, StartScreenInstallsAnUpdateAndEnds) {
  const std::string starts = ring_dir() + "\\installer-starts.txt";
  std::string answer;
  auto status = run_lumora([&](shell::App&) { answer = page_call(1, pages + "/index.html", "startup_update"); }, 30s);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0) << "the updater ends the program for the installer";
  EXPECT_NE(answer.find(R"("value":"installing")"), std::string::npos) << answer;
  // The installer was started with the program's own arguments.
  std::string seen;
  wait_for([&] { return !(seen = ring::read_file(starts)).empty(); }, 10s);
  EXPECT_NE(seen.find("args=/S|/UPDATE|/ARGS|--ring-arg|two words"), std::string::npos) << seen;
}

TEST(LumoraOnWindows, UpdateLoopAnnouncesOnTheServicePageFromItsThread) {
  const std::string notice = "execute wv0 window.LMAppUpdate && window.LMAppUpdate(\"9.9.9\");";
  bool announced = false;
  auto status = run_lumora([&](shell::App& app) {
    lumora_double_navigate(0, (service + "/").c_str(), 0, 0);
    // The loop checks after its shortest period (LM_UPDATE_EVERY=10).
    announced = wait_for([&] { return has_entry(notice); }, 45s, [&] { return app.stop_signal().stop_requested(); });
    app.exit(7);
  });
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 7);
  EXPECT_TRUE(announced) << dump_log();
  EXPECT_EQ(ring::read_file(ring_dir() + "\\installer-starts.txt"), "") << "on the service page nothing installs by itself";
}

TEST(LumoraOnWindows, AWebviewThatCannotBeMadeEndsStartUp) {
  lumora_double_fail_controllers(static_cast<long>(E_ACCESSDENIED));
  auto status = run_lumora([](shell::App&) {});
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message.find("webview"), std::string::npos) << status.error().message;
  EXPECT_TRUE(entries("environment ").size() == 1 && !entries("controller-failed").empty()) << dump_log();
}

TEST(LumoraOnWindows, AnEngineThatCannotStartEndsStartUp) {
  lumora_double_fail_environment(static_cast<long>(E_ACCESSDENIED));
  auto status = run_lumora([](shell::App&) {});
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message.find("the WebView2 runtime could not start"), std::string::npos)
      << status.error().message;
  EXPECT_TRUE(entries("create-controller").empty()) << dump_log();
}

// Two copies of lumora.exe itself (the ring variant, beside the double): a
// second start hands over to the first and ends with 0, and the first shows
// its main window, whether it was shown, hidden by its close button, or
// minimized. The tray's "Quit Lumora" then ends the first with 0.
class Copies {
 public:
  ~Copies() {
    for (HANDLE p : running_) {
      TerminateProcess(p, 9);
      WaitForSingleObject(p, 5000);
      CloseHandle(p);
    }
  }
  HANDLE start(const std::wstring& args) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring exe(self, n);
    exe = exe.substr(0, exe.rfind(L'\\')) + L"\\lumora.exe";
    std::wstring line = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "cannot start lumora.exe: " << GetLastError();
      return nullptr;
    }
    CloseHandle(pi.hThread);
    running_.push_back(pi.hProcess);
    return pi.hProcess;
  }
  // The exit code, or -1 when it has not ended within `ms`.
  int finish(HANDLE p, DWORD ms) {
    if (!p || WaitForSingleObject(p, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    std::erase(running_, p);
    CloseHandle(p);
    return static_cast<int>(code);
  }

 private:
  std::vector<HANDLE> running_;
};

HWND window_of(HANDLE process, const wchar_t* cls) { return ring::window_of(GetProcessId(process), cls); }

TEST(LumoraOnWindows, ASecondStartShowsTheFirstCopysWindowAndEnds) {
  Copies copies;
  HANDLE first = copies.start(L"");
  ASSERT_NE(first, nullptr);
  HWND main = nullptr;
  ASSERT_TRUE(wait_for([&] { return (main = window_of(first, L"LumoraWindow")) && IsWindowVisible(main); }, 60s))
      << "the first copy never showed its main window";
  const auto running = [&] { return WaitForSingleObject(first, 0) == WAIT_TIMEOUT; };

  struct Case {
    const char* name;
    std::function<void()> before;  // how the window is left before the second start
    std::function<bool()> left;    // ... and that it was
  };
  const std::vector<Case> cases = {
      {"shown", [] {}, [&] { return IsWindowVisible(main) && !IsIconic(main); }},
      {"hidden by its close button", [&] { PostMessageW(main, WM_CLOSE, 0, 0); },
       [&] { return !IsWindowVisible(main); }},
      {"minimized", [&] { PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0); },
       [&] { return IsIconic(main) != FALSE; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    ASSERT_TRUE(wait_for(c.left, 10s));
    EXPECT_EQ(copies.finish(copies.start(L"--minimized"), 20000), 0) << "the second start ends with 0";
    EXPECT_TRUE(running()) << "the first copy keeps running";
    EXPECT_TRUE(wait_for([&] { return IsWindowVisible(main) && !IsIconic(main); }, 10s)) << "shown again";
    EXPECT_TRUE(wait_for([&] { return GetForegroundWindow() == main; }, 10s)) << "and in front";
    EXPECT_EQ(window_of(first, L"LumoraWindow"), main) << "the same window, no second one";
  }

  // Quit from the tray: its menu opens on a right click; the last item quits.
  HWND tray = window_of(first, L"LumoraTray");
  ASSERT_NE(tray, nullptr);
  PostMessageW(tray, WM_APP + 2, 0, MAKELPARAM(WM_RBUTTONUP, 1));
  HWND popup = nullptr;
  ASSERT_TRUE(wait_for([&] { return (popup = window_of(first, L"#32768")) && IsWindowVisible(popup); }, 10s));
  PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(copies.finish(first, 20000), 0) << "Quit Lumora ends the program with 0";
}

}  // namespace

int main(int argc, char** argv) {
  if (ring::record_open(argc, argv)) return 0;
  // The stand-in installer writes where this program reads.
  SetEnvironmentVariableA("LUMORA_RING_WINDIR", ring_dir().c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
