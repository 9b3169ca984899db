// The window-state facility on the GTK backend under a private X display: the
// file is read before setup, each window restored as it is made, and every
// open window written back as run() ends, the others kept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../../src/common/window_state.hpp"
#include "shell/app.hpp"

std::vector<shell::BuiltinPage> test_pages();

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(GtkWindowState, RestoredWhenMadeAndSavedAtTheEnd) {
  const fs::path dir = fs::path(::testing::TempDir()) / "lumora_gtk_window_state";
  fs::remove_all(dir);
  const fs::path file = dir / ".window-state.json";
  const shell::SavedWindow gone{640, 480, 5, 6, 7, 8, true, false, false, true};
  const shell::SavedWindow mini{320, 140, 300, 260, 300, 260, false, false, true, false};
  ASSERT_TRUE(shell::write_file_atomically(
      file.string(), shell::format_window_state({{"main", {500, 400, 120, 80, 120, 80, false, true, true, false}},
                                                  {"mini", mini},
                                                  {"gone", gone}})));

  shell::WindowGeometry main_after_restore, mini_after_restore;
  std::string failure;
  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.test"};
  plan.app_pages_host = "lumora.localhost";
  plan.pages = test_pages();
  plan.exit_when_last_window_closed = false;
  plan.remember_windows = true;
  plan.window_state_path = file.string();
  plan.setup = [&](shell::App& app) -> shell::Status {
    for (const char* label : {"main", "mini"}) {
      shell::WindowOptions o;
      o.label = label;
      o.url = "page.html";
      o.inner_size = {400, 300};
      o.visible = false;  // as with --minimized: the saved state decides
      if (auto w = app.create_window(o); !w) return shell::fail(w.error().message);
    }
    return app.start_thread([&app, &main_after_restore, &mini_after_restore, &failure] {
      // Let the X server and GTK settle the restored windows.
      for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(50ms);
        auto g = app.window("main")->geometry();
        if (g && g->visible && g->position == shell::Point{120, 80} && g->inner_size == shell::Size{500, 400}) break;
      }
      auto m = app.window("main")->geometry();
      auto n = app.window("mini")->geometry();
      if (!m || !n) {
        failure = "no geometry";
      } else {
        main_after_restore = *m;
        mini_after_restore = *n;
      }
      // The user moves the main window; the end of run() must see it.
      (void)app.window("main")->set_position({210, 150});
      for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(50ms);
        auto g = app.window("main")->geometry();
        if (g && g->position == shell::Point{210, 150}) break;
      }
      app.exit(0);
    });
  };

  char arg0[] = "gtk_window_state_test";
  char* argv[] = {arg0, nullptr};
  auto status = shell::run(std::move(plan), 1, argv);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(failure.empty()) << failure;

  // Saved visible: shown where and as big as it was.
  EXPECT_TRUE(main_after_restore.visible);
  EXPECT_EQ(main_after_restore.position, (shell::Point{120, 80}));
  EXPECT_EQ(main_after_restore.inner_size, (shell::Size{500, 400}));
  // Saved hidden: stays hidden, with its size.
  EXPECT_FALSE(mini_after_restore.visible);
  EXPECT_EQ(mini_after_restore.inner_size, (shell::Size{320, 140}));

  const auto table = shell::load_window_state(file.string());
  EXPECT_EQ(table.at("gone"), gone);
  EXPECT_EQ(table.at("main"), (shell::SavedWindow{500, 400, 210, 150, 210, 150, false, true, true, false}));
  // Never shown: written back as it was restored.
  EXPECT_EQ(table.at("mini"), mini);
  fs::remove_all(dir);
}

}  // namespace
