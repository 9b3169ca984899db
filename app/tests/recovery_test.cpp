#include "recovery.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "clock.hpp"
#include "main_window.hpp"
#include "mini.hpp"

namespace {

using lumora::testing::Program;
using namespace std::chrono_literals;
using Kind = shell::WindowEvent::Kind;

// The main window's loads after failures at the given seconds.
std::vector<std::string> loads_after_failures(const std::vector<int>& seconds) {
  Program p;
  auto now = std::chrono::steady_clock::time_point{};
  auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(p.app.stop_signal()));
  clock->now = [&now] { return now; };
  p.app.manage(clock);
  p.started();
  auto main = p.app.fake_window("main");
  for (int s : seconds) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s);
    main->raise(Kind::engine_failed);
  }
  std::vector<std::string> out;
  for (const auto& url : main->loads()) out.push_back(url.substr(url.rfind('/') + 1));
  return out;
}

TEST(Recovery, TheMainWindowStartsOverAndAFailureLoopWaitsForTheListener) {
  struct Case {
    const char* what;
    std::vector<int> seconds;
    std::vector<std::string> loads;
  };
  const std::string start = "index.html", wait = "index.html#stopped";
  const Case cases[] = {
      {"one failure", {0}, {start}},
      {"three within a minute", {0, 10, 59}, {start, start, wait}},
      {"the third just outside the minute", {0, 10, 60}, {start, start, start}},
      {"after the wait the count starts over", {0, 1, 2, 3, 4}, {start, start, wait, start, start}},
      {"then a new loop", {0, 1, 2, 3, 4, 5}, {start, start, wait, start, start, wait}},
      {"spread out over hours", {0, 100, 200, 300, 400}, {start, start, start, start, start}},
  };
  for (const auto& c : cases) EXPECT_EQ(loads_after_failures(c.seconds), c.loads) << c.what;
}

// The mini player reloads its page after a failure, and has an allowance of
// its own: its third failure within a minute closes it instead of reloading
// it for ever.
TEST(Recovery, TheMiniPlayerReloadsItsPageUntilItsOwnLoopClosesIt) {
  Program p;
  auto now = std::chrono::steady_clock::time_point{};
  auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(p.app.stop_signal()));
  clock->now = [&now] { return now; };
  p.app.manage(clock);
  p.started();
  lumora::open_mini_player(p.app);
  auto mini = p.app.fake_window("mini");
  ASSERT_TRUE(mini);
  mini->raise(Kind::engine_failed);
  now += 70s;  // outside the first one's minute
  mini->raise(Kind::engine_failed);
  now += 10s;
  mini->raise(Kind::engine_failed);
  EXPECT_EQ(mini->loads(), std::vector<std::string>(3, p.page("mini.html")));
  ASSERT_TRUE(p.app.window("mini"));
  // The mini player's failures do not count against the main window.
  p.app.fake_window("main")->raise(Kind::engine_failed);
  EXPECT_EQ(p.app.fake_window("main")->loads(), std::vector<std::string>{p.page("index.html")});
  now += 10s;
  mini->raise(Kind::engine_failed);  // the third within a minute
  EXPECT_EQ(mini->loads().size(), 3u) << "reloaded once more";
  EXPECT_FALSE(p.app.window("mini")) << "a mini player that keeps failing stays open";
  EXPECT_EQ(p.app.fake_window("main")->loads(), std::vector<std::string>{p.page("index.html")});

  // Opened again, it has a fresh allowance.
  lumora::open_mini_player(p.app);
  mini = p.app.fake_window("mini");
  ASSERT_TRUE(mini);
  mini->raise(Kind::engine_failed);
  EXPECT_TRUE(p.app.window("mini"));
}

TEST(Recovery, AMiniPlayerWithoutAWebviewClosesAndOtherWindowsAreLeftAlone) {
  Program p;
  p.started();
  lumora::open_mini_player(p.app);
  auto mini = p.app.fake_window("mini");
  ASSERT_TRUE(mini);
  // A mini player whose webview cannot be made again is closed, not left blank.
  mini->raise({Kind::webview_failed});
  EXPECT_FALSE(p.app.window("mini"));

  shell::WindowOptions other;
  other.label = "other";
  auto w = p.app.create_window(other);
  ASSERT_TRUE(w);
  p.app.fake_window("other")->raise(Kind::engine_failed);
  EXPECT_TRUE(p.app.fake_window("other")->loads().empty());
}

// Away mode and a waiting update come back with the start screen's load.
TEST(Recovery, TheReloadedPageGetsAwayModeAgain) {
  Program p;
  p.started();
  auto main = p.app.fake_window("main");
  main->raise(Kind::close_requested);  // hides the window: away mode on
  const int steps_before = main->webview_steps();
  main->raise(Kind::engine_failed);
  const auto before = main->evals().size();
  ASSERT_TRUE(main->options().on_page_load);
  main->options().on_page_load(*main, shell::PageLoad::finished, p.page("index.html"));
  const auto evals = main->evals();
  ASSERT_GT(evals.size(), before);
  EXPECT_NE(evals.back().find("__lmAway(true)"), std::string::npos);
#ifdef _WIN32
  // The memory level is asked for again on the webview (made again on WebView2).
  EXPECT_EQ(main->webview_steps(), steps_before + 1);
#else
  (void)steps_before;  // WebKitGTK has no per-view memory level
#endif
  lumora::away_mode.store(false);  // the program-wide flag, for the tests after this one
}

}  // namespace
