#include "lifecycle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "main_window.hpp"

namespace {

using lumora::testing::Program;
using Kind = shell::WindowEvent::Kind;

const std::string away_on = "window.__lmAway && window.__lmAway(true);";
const std::string away_off = "window.__lmAway && window.__lmAway(false);";

// Each test starts from the program's start: away mode off.
struct Lifecycle : ::testing::Test {
  void SetUp() override { lumora::away_mode = false; }
  void TearDown() override { lumora::away_mode = false; }
};

// The window-event table, with the window in every state its questions can
// answer (minimized, visible, or no answer at all).
TEST_F(Lifecycle, MainWindowEvents) {
  struct Case {
    const char* name;
    Kind kind;
    bool minimized, visible, failing, away_before;
    bool away_after, hidden, kept;
  };
  const Case cases[] = {
      {"close hides and quiets", Kind::close_requested, false, true, false, false, true, true, true},
      {"close of a failing window still quiets", Kind::close_requested, false, true, true, false, true, false, true},
      {"minimized", Kind::resized, true, true, false, false, true, false, false},
      {"restored", Kind::resized, false, true, false, true, false, false, false},
      {"resized while hidden", Kind::resized, false, false, false, true, true, false, false},
      {"resize with no answers", Kind::resized, false, true, true, true, true, false, false},
      {"focus gained", Kind::focus_gained, false, true, false, true, false, false, false},
      {"focus lost", Kind::focus_lost, false, true, false, false, false, false, false},
      {"moved", Kind::moved, false, true, false, true, true, false, false},
      {"state changed", Kind::state_changed, true, true, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.started();
    auto w = p.app.fake_window("main");
    w->set_minimized(c.minimized);
    w->set_visible(c.visible);
    lumora::away_mode = c.away_before;
    w->fail_everything(c.failing);
    auto e = w->raise(c.kind);
    EXPECT_EQ(lumora::away_mode.load(), c.away_after);
    EXPECT_EQ(e.prevent_close, c.kept);
    auto actions = w->actions();
    EXPECT_EQ(std::find(actions.begin(), actions.end(), "hide") != actions.end(), c.hidden);
  }
}

TEST_F(Lifecycle, OtherWindowsEventsChangeNothing) {
  Program p;
  p.started();
  shell::WindowOptions o;
  o.label = "mini";
  o.url = "mini.html";
  ASSERT_TRUE(p.app.create_window(o));
  auto mini = p.app.fake_window("mini");
  EXPECT_FALSE(mini->raise(Kind::close_requested).prevent_close);
  mini->set_minimized(true);
  mini->raise(Kind::resized);
  EXPECT_FALSE(lumora::away_mode);
  EXPECT_TRUE(p.app.fake_window("main")->evals().empty());
}

// Close, show from the tray, close again: each close hides and quiets, each
// show brings the page back, and the program never ends.
TEST_F(Lifecycle, ClosingTwiceHidesTwiceAndTheProgramLives) {
  Program p;
  p.started();
  auto w = p.app.fake_window("main");
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(w->user_close());
    EXPECT_FALSE(*w->is_visible());
    EXPECT_TRUE(lumora::away_mode);
    lumora::show_main_window(p.app);
    EXPECT_TRUE(*w->is_visible());
    EXPECT_FALSE(lumora::away_mode);
  }
  EXPECT_FALSE(p.app.exit_code());
  EXPECT_FALSE(p.app.plan().exit_when_last_window_closed);
  const std::vector<std::string> expected = {away_on, away_off, away_on, away_off};
  EXPECT_EQ(w->evals(), expected);
}

TEST_F(Lifecycle, SetAwayActsOnlyOnAChange) {
  Program p;
  p.started();
  auto w = p.app.fake_window("main");
  const int steps_before = w->webview_steps();
  lumora::set_away(p.app, true);
  lumora::set_away(p.app, true);
  EXPECT_EQ(w->evals(), std::vector<std::string>{away_on});
#ifdef _WIN32
  EXPECT_EQ(w->webview_steps(), steps_before + 1);  // the memory-usage level
#else
  EXPECT_EQ(w->webview_steps(), steps_before);  // WebKitGTK has no per-view level
#endif
  // Racing callers with the same value: exactly one goes on.
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) racers.emplace_back([&] { lumora::set_away(p.app, false); });
  for (auto& t : racers) t.join();
  p.app.run_pending();  // scripts asked on other threads reach the page on the loop
  EXPECT_EQ(w->evals(), (std::vector<std::string>{away_on, away_off}));
}

TEST_F(Lifecycle, WithoutAMainWindowTheFlagStillChanges) {
  Program p;
  p.app.fail_create_window(true);
  (void)p.app.start();
  lumora::set_away(p.app, true);
  EXPECT_TRUE(lumora::away_mode);
  lumora::show_main_window(p.app);
  EXPECT_FALSE(lumora::away_mode);
}

// Show, un-minimize and focus are each tried even when the one before fails.
TEST_F(Lifecycle, ShowMainWindowTriesEveryStep) {
  Program p;
  p.started();
  auto w = p.app.fake_window("main");
  w->set_visible(false);
  w->set_minimized(true);
  lumora::away_mode = true;
  lumora::show_main_window(p.app);
  auto actions = w->actions();
  ASSERT_GE(actions.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(actions.end() - 3, actions.end()),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_FALSE(lumora::away_mode);

  w->fail_everything(true);
  lumora::away_mode = true;
  lumora::show_main_window(p.app);
  EXPECT_FALSE(lumora::away_mode);
}

// A second start, with "--minimized" (launch at login while a copy runs):
// the running copy's window is shown and focused.
TEST_F(Lifecycle, SecondLaunchShowsTheWindow) {
  Program p(true);
  p.started();
  auto w = p.app.fake_window("main");
  w->set_visible(false);
  lumora::away_mode = true;
  ASSERT_TRUE(p.app.plan().on_second_launch);
  p.app.plan().on_second_launch(p.app, {"--minimized"}, "/home/someone");
  EXPECT_TRUE(*w->is_visible());
  auto actions = w->actions();
  EXPECT_EQ(actions.back(), "focus");
  EXPECT_FALSE(lumora::away_mode);
}

}  // namespace
