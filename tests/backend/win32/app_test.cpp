// Lumora itself on the Win32 backend, under wine64 against the WebView2
// double: its real setup (presence worker, main window, autofill, update
// loop), the start screen's update check and hand-over to the service, the
// updater's hand-over to an installer, and the mini player from the tray. The
// program is the ring variant, whose service is http://127.0.0.1:<port> and
// whose update key is the ring's own (tests/backend/win32/app_ring.sh serves
// the feed and the service's address).
//
// Each case runs shell::run() once, in a process of its own; the hand-over
// case starts lumora.exe itself, twice.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_discord.hpp"
#include "lumora/app_icons.hpp"
#include "lumora/builtin_pages.hpp"
#include "lumora/config.hpp"
#include "main_window.hpp"
#include "remote.hpp"
#include "ring_support.hpp"
#include "setup.hpp"
#include "shell/image_helper.hpp"
#include "smtc_double.h"
#include "shell/win32/text.hpp"
#include "update_rules.hpp"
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

// The program's arguments: of them only "--minimized" is handed on to an
// installer, never a token its own switch parser would take.
std::vector<std::string> program_args = {"lumora.exe", "--ring-arg", "--minimized", "x /D=C:\\elsewhere",
                                         "/D=C:\\elsewhere"};

// Runs Lumora with `driver` on a thread of the program's own once setup has
// made the main window's webview. The driver ends the program (or it ends
// itself); a driver that waits must watch the stop signal.
shell::Result<int> run_lumora(std::function<void(shell::App&)> driver, std::chrono::seconds limit = 60s) {
  auto plan = lumora::make_shell_spec(lumora::builtin_pages(), lumora::app_icons(), false);
  plan.engine.retry_delay = 50ms;  // an engine asked again soon, so cases stay short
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

// The reply's value for a call from the document at `source` in `webview`.
std::string page_call(int id, const std::string& source, const std::string& cmd, const std::string& args = "{}",
                      int webview = 0) {
  const std::string origin = source.substr(0, source.find('/', 8));
  lumora_double_web_message(webview, -1, source.c_str(), call(id, cmd, origin, args).c_str(), 1);
  return reply_for(id, 20s, webview);
}

// A right click on the tray icon as the shell reports it with
// NOTIFYICON_VERSION_4: the button's messages, then WM_CONTEXTMENU, the
// anchor point in wParam and the icon id in lParam's high word.
void right_click_tray(HWND tray) {
  for (UINT event : {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU})
    PostMessageW(tray, WM_APP + 2, MAKEWPARAM(300, 300), MAKELPARAM(event, 1));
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
  // The installer was started with the program's arguments that Lumora knows.
  std::string seen;
  wait_for([&] { return !(seen = ring::read_file(starts)).empty(); }, 10s);
  EXPECT_EQ(seen, "args=/S|/UPDATE|/ARGS|--minimized\n");
}

// A genuine, correctly signed 1.0.0 installer under a feed saying 99.0.0: the
// package's signed comment names 1.0.0, so it is refused and never started.
// The program's own updater then says why, as it did for the start screen.
TEST(LumoraOnWindows, StartScreenRefusesAnOldReleaseUnderANewerFeed) {
  std::string answer, offered, refusal;
  auto status = run_lumora([&](shell::App& app) {
    answer = page_call(1, pages + "/index.html", "startup_update");
    if (auto updater = app.updater().build(lumora::updater_settings())) {
      if (auto found = (*updater)->check(); found && *found) {
        offered = (**found).version;
        auto package = (*updater)->download(**found);
        refusal = package ? "downloaded" : package.error().message;
      }
    }
    app.exit(7);
  });
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 7) << "the program ran on";
  EXPECT_NE(answer.find(R"("ok":true,"value":"none")"), std::string::npos) << answer;
  EXPECT_EQ(offered, "99.0.0") << "the feed was read";
  EXPECT_NE(refusal.find("signed for version 1.0.0, not the offered 99.0.0"), std::string::npos) << refusal;
  // The start screen's check fetched it once; it is not fetched again in this run.
  EXPECT_NE(refusal.find("refused earlier in this run"), std::string::npos) << refusal;
  EXPECT_EQ(ring::read_file(ring_dir() + "\\installer-starts.txt"), "") << "no installer started";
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
  // Asked for three more times, each from a new environment, first.
  EXPECT_EQ(entries("environment ").size(), 4u) << dump_log();
  EXPECT_EQ(entries("controller-failed").size(), 4u) << dump_log();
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
  right_click_tray(tray);
  HWND popup = nullptr;
  ASSERT_TRUE(wait_for([&] { return (popup = window_of(first, L"#32768")) && IsWindowVisible(popup); }, 10s));
  PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(copies.finish(first, 20000), 0) << "Quit Lumora ends the program with 0";
}

// The top-level windows of this process with this title.
std::vector<HWND> windows_titled(const std::wstring& title) {
  struct Search {
    const std::wstring* title;
    std::vector<HWND> found;
  } search{&title, {}};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* want = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t text[128] = {};
        GetWindowTextW(h, text, 128);
        if (owner == GetCurrentProcessId() && *want->title == text) want->found.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Chooses the item labelled `text` from the tray menu as a user does without
// a mouse: a right click on the icon opens the menu, the down arrow walks the
// items (separators are skipped) until that one is lit, Enter takes it.
bool choose_from_tray(HWND tray, const std::wstring& text) {
  right_click_tray(tray);
  HWND popup = nullptr;
  if (!wait_for([&] { return (popup = ring::window_of(GetCurrentProcessId(), L"#32768")) && IsWindowVisible(popup); },
                10s)) {
    ADD_FAILURE() << "the tray menu did not open";
    return false;
  }
  auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  const auto lit = [menu] {
    for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i)
      if (GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION) & MF_HILITE) return i;
    return -1;
  };
  const auto label = [menu](int at) {
    wchar_t buf[64] = {};
    GetMenuStringW(menu, static_cast<UINT>(at), buf, 64, MF_BYPOSITION);
    return std::wstring(buf);
  };
  for (int step = 0, n = GetMenuItemCount(menu); step < n; ++step) {
    const int before = lit();
    PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
    if (!wait_for([&] { return lit() != before && lit() >= 0; }, 5s)) break;
    if (label(lit()) == text) {
      PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
      return wait_for([&] { return !IsWindow(popup) || !IsWindowVisible(popup); }, 10s);
    }
  }
  ADD_FAILURE() << "no item \"" << shell::narrow(text.c_str()) << "\" in the tray menu";
  PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  return false;
}

// The mini player as the tray opens it, on the program's real setup: at the
// corner of the primary monitor's work area, frameless, on top and out of the
// taskbar, its page on a see-through webview; opened again it comes to the
// front where it is; its page's "close" destroys it while the program and its
// main window live on; the tray's "Quit Lumora" still ends the program.
TEST(LumoraOnWindows, TheTrayOpensTheMiniPlayerAtTheWorkAreasCorner) {
  // A place saved by an earlier run would be put over the computed one.
  const std::string state = shell::window_state_file(std::string(lumora::config::identifier));
  DeleteFileW(shell::widen(state).c_str());
  const std::wstring title = L"Lumora \u00b7 mini player";

  auto status = run_lumora([&](shell::App& app) {
    const auto stopped = [&app] { return app.stop_signal().stop_requested(); };
    const auto give_up = [&app](const std::string& why) {
      ADD_FAILURE() << why << "\n" << dump_log();
      app.exit(9);
    };
    const DWORD self = GetCurrentProcessId();
    HWND main = nullptr, tray = nullptr;
    if (!wait_for([&] { return (main = ring::window_of(self, L"LumoraWindow")) && IsWindowVisible(main); }, 20s,
                  stopped) ||
        !wait_for([&] { return (tray = ring::window_of(self, L"LumoraTray")) != nullptr; }, 20s, stopped))
      return give_up("no main window or no tray window");

    if (!choose_from_tray(tray, L"Mini player")) return give_up("the tray's \"Mini player\" could not be chosen");
    std::vector<HWND> minis;
    if (!wait_for([&] { return !(minis = windows_titled(title)).empty(); }, 10s, stopped))
      return give_up("no mini player window");
    HWND mini = minis.front();
    EXPECT_EQ(minis.size(), 1u);
    EXPECT_TRUE(IsWindowVisible(mini));
    EXPECT_TRUE(wait_for([&] { return GetForegroundWindow() == mini; }, 5s)) << "focused when made";

    // Logical pixels: physical ones over the window's scale.
    const double s = GetDpiForWindow(mini) / 96.0;
    RECT client{}, outer{}, work{};
    GetClientRect(mini, &client);
    EXPECT_EQ(client.right - client.left, std::lround(380 * s));
    EXPECT_EQ(client.bottom - client.top, std::lround(116 * s));
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return give_up("no work area");
    const double wx = work.left / s, wy = work.top / s, ww = (work.right - work.left) / s,
                 wh = (work.bottom - work.top) / s;
    GetWindowRect(mini, &outer);
    EXPECT_EQ(std::lround(outer.left / s), std::lround(wx + std::max(ww - 380 - 20, 0.0)))
        << "work area " << work.left << "," << work.top << " to " << work.right << "," << work.bottom;
    EXPECT_EQ(std::lround(outer.top / s), std::lround(wy + std::max(wh - 116 - 20, 0.0)))
        << "work area " << work.left << "," << work.top << " to " << work.right << "," << work.bottom;

    const auto style = static_cast<DWORD>(GetWindowLongPtrW(mini, GWL_STYLE));
    const auto ex = static_cast<DWORD>(GetWindowLongPtrW(mini, GWL_EXSTYLE));
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u) << std::hex << style;
    EXPECT_EQ(ex & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_APPWINDOW), DWORD{WS_EX_TOPMOST | WS_EX_TOOLWINDOW})
        << std::hex << ex;
    EXPECT_TRUE(GetClassLongPtrW(mini, GCL_STYLE) & CS_DROPSHADOW) << "a frameless window with a shadow";

    // Its own webview: see-through, on the built-in mini page.
    if (stopped()) return;
    int wv = -1;
    for (int i = 0, n = lumora_double_webview_count(); i < n; ++i)
      if (lumora_double_parent_window(i) == mini) wv = i;
    if (wv < 1) return give_up("no webview of its own in the mini player window");
    const std::string tag = "wv" + std::to_string(wv);
    if (!wait_for([&] { return !entries("navigation " + tag).empty(); }, 10s, stopped))
      return give_up("the mini player's webview never navigated");
    const auto started = entries("navigate " + tag + " ");
    EXPECT_TRUE(started.size() == 1 && started[0] == "navigate " + tag + " " + pages + "/mini.html") << dump_log();
    EXPECT_TRUE(has_entry("background " + tag + " 0,0,0,0")) << dump_log();

    // Moved by the user and left behind another window, it comes back to the
    // front where it is, the same window.
    const POINT moved{work.left + 10, work.top + 10};
    SetWindowPos(mini, nullptr, moved.x, moved.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SetForegroundWindow(main);
    EXPECT_TRUE(wait_for([&] { return GetForegroundWindow() == main; }, 5s));
    if (!choose_from_tray(tray, L"Mini player")) return give_up("the tray's \"Mini player\" could not be chosen again");
    EXPECT_TRUE(wait_for([&] { return GetForegroundWindow() == mini; }, 10s)) << "the mini player is in front";
    EXPECT_EQ(windows_titled(title), std::vector<HWND>{mini}) << "the same window, no second one";
    GetWindowRect(mini, &outer);
    EXPECT_EQ(outer.left, moved.x);
    EXPECT_EQ(outer.top, moved.y);
    if (stopped()) return;
    EXPECT_EQ(lumora_double_webview_count(), wv + 1) << "no second webview";

    // The page's close button: mini_cmd "close" from the mini page.
    const std::string page = pages + "/mini.html";
    EXPECT_EQ(
        lumora_double_web_message(wv, -1, page.c_str(), call(41, "mini_cmd", pages, R"({"c":"close"})").c_str(), 1), 1);
    const std::string mark = "post-string " + tag + " {\"id\":41,";
    EXPECT_TRUE(wait_for([&] { return !entries(mark).empty(); }, 10s, stopped)) << dump_log();
    for (auto& e : entries(mark)) EXPECT_NE(e.find(R"("ok":true,"value":null)"), std::string::npos) << e;
    EXPECT_TRUE(wait_for([&] { return !IsWindow(mini); }, 10s, stopped)) << "the mini player is destroyed";
    EXPECT_TRUE(windows_titled(title).empty());
    EXPECT_TRUE(has_entry("close " + tag)) << dump_log();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(stopped()) << "the program lives on";
    EXPECT_TRUE(IsWindow(main) && IsWindowVisible(main)) << "and so does its main window";

    if (!choose_from_tray(tray, L"Quit Lumora")) give_up("the tray's \"Quit Lumora\" could not be chosen");
  });
  DeleteFileW(shell::widen(state).c_str());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0) << "Quit Lumora ends the program with 0";
}

// COREWEBVIEW2_PROCESS_FAILED_KIND, as the double takes it.
enum ProcessKind { browser_exited = 0, render_exited = 1, render_unresponsive = 2, frame_render_exited = 3 };

// The program's rules for a failing engine, on the real backend: the mini
// player reloads its page and the main window starts over from the start
// screen; a page that stops answering is reported again and again while it
// hangs (the double: every second), and only the next report in a row starts
// it over, once; the main window's third failure within a minute waits at the
// start screen's "Try again" (index.html#stopped), and the count then starts
// over; a frame's renderer changes nothing; when the browser process ends,
// both windows get new webviews, on their pages, whose bridge answers; the
// mini player's own third failure in a minute closes it.
TEST(LumoraOnWindows, EngineFailuresStartTheWindowsOverAndALoopStops) {
  const std::string start = pages + "/index.html", mini_page = pages + "/mini.html";
  const auto navigated = [](int wv) {
    std::vector<std::string> out;
    for (auto& e : entries("navigate wv" + std::to_string(wv) + " ")) out.push_back(e.substr(e.find(' ', 9) + 1));
    return out;
  };
  using Pages = std::vector<std::string>;

  auto status = run_lumora([&](shell::App& app) {
    const auto stopped = [&app] { return app.stop_signal().stop_requested(); };
    const auto give_up = [&app](const std::string& why) {
      ADD_FAILURE() << why << "\n" << dump_log();
      app.exit(9);
    };
    // Raised as the engine would, then past the loop's turn that reports it.
    const auto fail = [&app](int wv, int kind) {
      lumora_double_process_failed(wv, kind);
      (void)app.dispatch_wait([] {});
    };
    const DWORD self = GetCurrentProcessId();
    HWND main = nullptr, tray = nullptr;
    if (!wait_for([&] { return (main = ring::window_of(self, L"LumoraWindow")) && IsWindowVisible(main); }, 20s,
                  stopped) ||
        !wait_for([&] { return (tray = ring::window_of(self, L"LumoraTray")) != nullptr; }, 20s, stopped))
      return give_up("no main window or no tray window");
    if (!choose_from_tray(tray, L"Mini player")) return give_up("the tray's \"Mini player\" could not be chosen");
    if (!wait_for([] { return !entries("navigation wv1 ").empty(); }, 10s, stopped))
      return give_up("the mini player's webview never navigated");
    const HWND mini = static_cast<HWND>(lumora_double_parent_window(1));

    fail(1, render_exited);
    EXPECT_EQ(navigated(1), (Pages{mini_page, mini_page})) << "the mini player reloads its page";
    EXPECT_EQ(navigated(0), (Pages{start})) << "and the main window stays";
    // A busy moment: one report, then the page answers again.
    lumora_double_hang(1, 5000);
    (void)app.dispatch_wait([] {});
    lumora_double_hang(1, 0);
    (void)app.dispatch_wait([] {});
    EXPECT_EQ(navigated(1), (Pages{mini_page, mini_page})) << "one report of a busy mini player is no hang";
    fail(0, frame_render_exited);
    EXPECT_EQ(navigated(0), (Pages{start})) << "a frame's renderer: nothing";
    fail(0, render_exited);
    EXPECT_EQ(navigated(0), (Pages{start, start})) << "a page whose process ended starts over at once";
    lumora_double_hang(0, 1000);
    (void)app.dispatch_wait([] {});
    EXPECT_EQ(navigated(0), (Pages{start, start})) << "one report of a busy page is no hang";
    if (!wait_for([&] { return navigated(0).size() > 2; }, 10s, stopped))
      return give_up("a page that kept hanging was never started over");
    lumora_double_hang(0, 0);
    (void)app.dispatch_wait([] {});
    EXPECT_GE(entries("process-failed wv0 2").size(), 2u) << "started over before the next report in a row";
    EXPECT_EQ(navigated(0), (Pages{start, start, start})) << "the next in a row is a hang, and counts once";
    fail(0, render_exited);
    EXPECT_EQ(navigated(0), (Pages{start, start, start, start + "#stopped"})) << "the third in a minute stops";

    // Both webviews go with the browser process; new ones come in the same windows.
    fail(0, browser_exited);
    if (!wait_for([] { return !entries("navigation wv2 ").empty() && !entries("navigation wv3 ").empty(); }, 10s,
                  stopped))
      return give_up("no new webviews");
    const int new_main = lumora_double_parent_window(2) == main ? 2 : 3, new_mini = 5 - new_main;
    EXPECT_EQ(lumora_double_parent_window(new_main), main);
    EXPECT_EQ(lumora_double_parent_window(new_mini), mini);
    EXPECT_EQ(navigated(new_main), (Pages{start})) << "the count started over after the stop";
    EXPECT_EQ(navigated(new_mini), (Pages{mini_page}));
    EXPECT_TRUE(entries("dead-call").empty()) << dump_log();
    EXPECT_NE(page_call(51, start, "shell:app_info", "{}", new_main).find(R"("ok":true)"), std::string::npos);
    EXPECT_NE(page_call(52, mini_page, "mini_state", "{}", new_mini).find(R"("ok":true)"), std::string::npos);

    // The mini player's first failure, the browser process's end, and now a
    // third within a minute: it closes rather than reloading for ever.
    fail(new_mini, render_exited);
    EXPECT_TRUE(wait_for([&] { return !IsWindow(mini); }, 10s, stopped)) << "the mini player that keeps failing stays";
    EXPECT_EQ(navigated(new_mini), (Pages{mini_page})) << "and was reloaded once more";
    EXPECT_TRUE(IsWindow(main)) << "the main window has an allowance of its own";

    if (!choose_from_tray(tray, L"Quit Lumora")) give_up("the tray's \"Quit Lumora\" could not be chosen");
  });
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0) << "Quit Lumora ends the program with 0";
}

}  // namespace

int main(int argc, char** argv) {
  // Lumora's covers are decoded by this program started again as the helper.
  if (auto code = shell::image::helper_main(argc, argv)) return *code;
  if (ring::record_open(argc, argv)) return 0;
  // The stand-in installer writes where this program reads.
  SetEnvironmentVariableA("LUMORA_RING_WINDIR", ring_dir().c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The desktop's media controls on the real program, the system's controls
// being the double registered in this case's prefix: the service page's report
// shows there, and a media key, raised on a thread of the system's, reaches
// the page as the tray's remote command does. Play while playing sends nothing.
TEST(LumoraOnWindows, MediaKeysReachThePagesRemote) {
  ASSERT_TRUE(ring::register_smtc_double(true));
  auto smtc_has = [](const std::string& want) {
    for (int i = 0, n = smtc_double_log_count(); i < n; ++i) {
      std::string s(smtc_double_log_entry(i, nullptr, 0) + 1, '\0');
      smtc_double_log_entry(i, s.data(), s.size());
      s.pop_back();
      if (s == want) return true;
    }
    return false;
  };
  const std::string next = "execute wv0 " + lumora::remote_command_script("next");
  const std::string toggle = "execute wv0 " + lumora::remote_command_script("toggle");
  std::string report_answer;
  int pressed = 0;
  std::size_t toggles_after_play = 0;
  auto status = run_lumora([&](shell::App& app) {
    const auto stopped = [&app] { return app.stop_signal().stop_requested(); };
    lumora_double_navigate(0, (service + "/").c_str(), 0, 0);
    report_answer = page_call(61, service + "/", "lm_now",
                              R"({"p":{"on":true,"t":"Ring Song","a":"Ring Artist","al":"Ring Album","playing":true,"cur":12,"dur":180}})");
    if (!wait_for([&] { return smtc_has("Update type=1 title=Ring Song artist=Ring Artist album=Ring Album thumbnail=0"); },
                  10s, stopped)) {
      ADD_FAILURE() << "the song never reached the system's controls";
      return app.exit(9);
    }
    EXPECT_TRUE(smtc_has("PlaybackStatus 3"));
    pressed += smtc_double_press(6);  // Next
    EXPECT_TRUE(wait_for([&] { return has_entry(next); }, 10s, stopped)) << dump_log();
    pressed += smtc_double_press(1);  // Pause while playing: the page's toggle
    EXPECT_TRUE(wait_for([&] { return !entries(toggle).empty(); }, 10s, stopped)) << dump_log();
    // The page reports again (it has not yet paused): still playing.
    (void)page_call(62, service + "/", "lm_now",
                    R"({"p":{"on":true,"t":"Ring Song","a":"Ring Artist","al":"Ring Album","playing":true,"cur":14,"dur":180}})");
    pressed += smtc_double_press(0);  // Play while playing: nothing
    std::this_thread::sleep_for(1s);
    toggles_after_play = entries(toggle).size();
    app.exit(7);
  });
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 7);
  EXPECT_NE(report_answer.find(R"("ok":true)"), std::string::npos) << report_answer;
  EXPECT_EQ(pressed, 3) << "one handler each time";
  EXPECT_EQ(toggles_after_play, 1u) << "Play while playing sent a script";
  EXPECT_EQ(smtc_double_handlers(), 0) << "the handler is gone once the program has ended";
}

// A Discord client that took the connection and reads nothing: its pipe takes
// 16 bytes, so the handshake's write waits, and no answer comes. Quit (the
// tray's item is app.exit(0)) still ends Lumora at once, not after the
// exchange's limit (or never, while the write blocked), and a start made as
// it quits runs as the one copy instead of handing over to the copy that is
// going (win32_instance holds a copy in its end to show the latter alone).
TEST(LumoraOnWindows, ADiscordThatStoppedReadingHoldsNeitherTheEndNorTheNextStart) {
  lumora::discord::testing::DeafDiscord discord("\\\\.\\pipe\\", 0);
  Copies copies;
  HANDLE next = nullptr;
  std::string report_answer;
  bool connected = false;
  std::chrono::steady_clock::time_point quit_at{};
  auto status = run_lumora([&](shell::App& app) {
    const auto stopped = [&app] { return app.stop_signal().stop_requested(); };
    lumora_double_navigate(0, (service + "/").c_str(), 0, 0);
    report_answer = page_call(71, service + "/", "lm_now",
                              R"({"p":{"on":true,"discord":true,"app":"1234567890","t":"Ring Song","a":"Ring Artist",)"
                              R"("playing":true,"cur":12,"dur":180}})");
    connected = wait_for([&] { return discord.connections() == 1; }, 20s, stopped);
    std::this_thread::sleep_for(300ms);  // the handshake's write is waiting
    quit_at = std::chrono::steady_clock::now();
    app.exit(0);
    next = copies.start(L"");
  });
  const auto took = std::chrono::steady_clock::now() - quit_at;
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  EXPECT_NE(report_answer.find(R"("ok":true)"), std::string::npos) << report_answer;
  ASSERT_TRUE(connected) << "the presence worker never reached the pipe";
  EXPECT_LT(took, 3s) << "the end waited "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms for Discord";

  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(wait_for([&] { return IsWindowVisible(window_of(next, L"LumoraWindow")) != FALSE; }, 60s))
      << "the next start did not show its own main window";
  EXPECT_EQ(WaitForSingleObject(next, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the next start ended";
}
