// Exit while busy: the real GTK shell ends while a download trickles
// from a loopback server and an async page command is still running. run()
// must return promptly, with both finished (joined) before it does; work
// that touched the app after run() returned would be a use after free, which
// this test's ASan build reports.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../update/loopback_server.hpp"
#include "shell/app.hpp"

std::vector<shell::BuiltinPage> test_pages();

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads of this process whose name says the shell started them.
int shell_threads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("lumora-", 0) == 0) ++n;
  }
  closedir(dir);
  return n;
}

template <class F>
bool until(F pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ExitWhileBusy, RunJoinsASlowDownloadAndASlowCommandPromptly) {
  update_test::LoopbackServer server;
  server.trickle("/lumora-setup.exe", std::size_t(64) << 20, 50ms);

  std::atomic<bool> command_started{false}, command_done{false}, download_done{false}, both_busy{false};
  std::atomic<bool> download_stopped{false}, late_calls_ok{true};
  std::string download_error;
  Clock::time_point exit_at{};

  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.test"};
  plan.app_pages_host = "lumora.localhost";
  plan.pages = test_pages();
  plan.commands = {
      {"block", [&](shell::App& app, const shell::Caller&, std::string_view) -> shell::CommandResult {
         command_started = true;
         while (app.stop_signal().wait_for(50ms)) {
         }
         // Work after stop, as a command finishing late does: it still reaches
         // the app, its windows and the loop.
         std::this_thread::sleep_for(300ms);
         if (!app.window("main")) late_calls_ok = false;
         if (app.dispatch_wait([] {})) late_calls_ok = false;  // the loop has ended: refused, never hangs
         command_done = true;
         return shell::Json("late");
       }, true},
  };
  plan.grants = {{"block", "main", true, ""}};
  plan.setup = [&](shell::App& app) -> shell::Status {
    shell::WindowOptions o;
    o.label = "main";
    o.url = "busy.html";
    o.title = "busy";
    o.inner_size = {320, 240};
    if (auto w = app.create_window(o); !w) return shell::fail(w.error().message);
    // A slow download through the app's own HTTP client (as a cover's fetch).
    auto started = app.start_thread([&app, &server, &download_done, &download_stopped, &download_error, &late_calls_ok] {
      shell::FetchRequest request;
      request.url = server.origin() + "/lumora-setup.exe";
      request.max_body = std::size_t(64) << 20;
      request.deadline = std::chrono::seconds(120);
      auto got = app.fetch(request);
      if (!got) download_error = got.error().message;
      download_stopped = !got && download_error.find("stopped") != std::string::npos;
      std::this_thread::sleep_for(300ms);
      if (!app.window("main")) late_calls_ok = false;
      (void)app.dispatch([&app] { (void)app.identity(); });  // taken, never run
      download_done = true;
    });
    if (!started) return started;
    // Ends the program once both are in flight.
    return app.start_thread([&app, &server, &command_started, &both_busy, &exit_at] {
      both_busy = until([&] { return command_started && server.trickled() >= 5; }, 30s);
      exit_at = Clock::now();
      app.exit(0);
    });
  };

  char arg0[] = "exit_busy_test";
  char* argv[] = {arg0, nullptr};
  auto status = shell::run(std::move(plan), 1, argv);
  const auto took = Clock::now() - exit_at;
  const bool joined = command_done && download_done;
  const int threads_left = shell_threads();

  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(both_busy) << "the command or the download never got going: " << download_error;
  EXPECT_TRUE(joined) << "run() returned with work still running";
  EXPECT_LT(took, 5s) << "run() took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms after exit";
  EXPECT_TRUE(download_stopped) << download_error;
  EXPECT_TRUE(late_calls_ok);
  EXPECT_EQ(threads_left, 0) << "threads of the shell outlive run()";
  // Anything left running would now touch the freed app: give it the time to.
  std::this_thread::sleep_for(700ms);
}

}  // namespace
