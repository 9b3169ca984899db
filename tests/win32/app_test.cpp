// Lumora itself on the Win32 backend, under wine64 against the WebView2
// double: its real setup (presence worker, main window, autofill, update
// loop), the start screen's update check and hand-over to the service, and
// the updater's hand-over to an installer. The program is the ring variant,
// whose service is http://127.0.0.1:<port> and whose update key is the ring's
// own (tests/win32/app_ring.sh serves the feed and the service's address).
//
// Each case runs shell::run() once, in a process of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  if (ring::record_open(argc, argv)) return 0;
  // The stand-in installer writes where this program reads.
  SetEnvironmentVariableA("LUMORA_RING_WINDIR", ring_dir().c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
