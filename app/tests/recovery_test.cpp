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

// What the engine reports of a window's page, at a second of the program's clock.
struct Report {
  shell::EngineFailure failure;
  int second;
};
constexpr auto ended = shell::EngineFailure::ended;
constexpr auto unresponsive = shell::EngineFailure::unresponsive;

// Starts the program with its clock reading `now`, which the test moves.
void start_on_manual_clock(Program& p, const std::chrono::steady_clock::time_point& now) {
  auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(p.app.stop_signal()));
  clock->now = [&now] { return now; };
  p.app.manage(clock);
  p.started();
}

// The window's loads (last path segments) after the reports; the mini player
// is opened first. Empty with "closed" once the window is gone.
std::vector<std::string> loads_after(const std::string& label, const std::vector<Report>& reports) {
  Program p;
  auto now = std::chrono::steady_clock::time_point{};
  start_on_manual_clock(p, now);
  if (label == "mini") lumora::open_mini_player(p.app);
  auto window = p.app.fake_window(label);
  if (!window) return {"no window"};
  for (const auto& r : reports) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(r.second);
    shell::WindowEvent e{Kind::engine_failed};
    e.failure = r.failure;
    window->raise(e);
  }
  std::vector<std::string> out;
  for (const auto& url : window->loads()) out.push_back(url.substr(url.rfind('/') + 1));
  if (!p.app.window(label)) out.push_back("closed");
  return out;
}

// The main window's loads after failures at the given seconds.
std::vector<std::string> loads_after_failures(const std::vector<int>& seconds) {
  std::vector<Report> reports;
  for (int s : seconds) reports.push_back({ended, s});
  return loads_after("main", reports);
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

// A page whose process ended is started over at once. One that does not
// answer is reported again about every 15 s while it hangs, and a busy
// system is enough for one report: only the second in a row (within 30 s)
// costs the listener the page, and it counts as one failure.
TEST(Recovery, AnUnansweringPageIsStartedOverOnlyOnceItHangs) {
  struct Case {
    const char* what;
    const char* window;
    std::vector<Report> reports;
    std::vector<std::string> loads;
  };
  const std::string start = "index.html", wait = "index.html#stopped", mini = "mini.html";
  const Case cases[] = {
      {"a renderer that ended", "main", {{ended, 0}}, {start}},
      {"one report: a busy moment", "main", {{unresponsive, 0}}, {}},
      {"the next report in a row: a hang", "main", {{unresponsive, 0}, {unresponsive, 15}}, {start}},
      {"the second just within the gap", "main", {{unresponsive, 0}, {unresponsive, 30}}, {start}},
      {"busy moments far apart", "main", {{unresponsive, 0}, {unresponsive, 31}, {unresponsive, 100}}, {}},
      {"a hang counts once; the reloaded page is judged afresh", "main",
       {{unresponsive, 0}, {unresponsive, 15}, {unresponsive, 30}},
       {start}},
      {"still hanging after the reload", "main",
       {{unresponsive, 0}, {unresponsive, 15}, {unresponsive, 30}, {unresponsive, 45}},
       {start, start}},
      {"a page that ended is judged afresh", "main", {{unresponsive, 0}, {ended, 5}, {unresponsive, 10}}, {start}},
      {"hangs count toward the loop", "main",
       {{unresponsive, 0}, {unresponsive, 10}, {unresponsive, 20}, {unresponsive, 30}, {ended, 40}},
       {start, start, wait}},
      {"the mini player: one report", "mini", {{unresponsive, 0}}, {}},
      {"the mini player: a hang", "mini", {{unresponsive, 0}, {unresponsive, 15}}, {mini}},
      {"the mini player: hanging in a loop", "mini",
       {{unresponsive, 0}, {unresponsive, 5}, {ended, 10}, {unresponsive, 15}, {unresponsive, 20}},
       {mini, mini, "closed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(loads_after(c.window, c.reports), c.loads) << c.what;
}

// The mini player reloads its page after a failure, and has an allowance of
// its own: its third failure within a minute closes it instead of reloading
// it for ever.
TEST(Recovery, TheMiniPlayerReloadsItsPageUntilItsOwnLoopClosesIt) {
  Program p;
  auto now = std::chrono::steady_clock::time_point{};
  start_on_manual_clock(p, now);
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

// The allowance is the window's: a mini player the listener closed and opened
// again starts with none of the old one's failures, nor its last report of
// a page not answering.
TEST(Recovery, AMiniPlayerOpenedAgainHasAFreshAllowance) {
  Program p;
  auto now = std::chrono::steady_clock::time_point{};
  start_on_manual_clock(p, now);
  shell::WindowEvent busy{Kind::engine_failed};
  busy.failure = shell::EngineFailure::unresponsive;

  lumora::open_mini_player(p.app);
  auto mini = p.app.fake_window("mini");
  ASSERT_TRUE(mini);
  mini->raise(Kind::engine_failed);
  now += 1s;
  mini->raise(Kind::engine_failed);
  now += 1s;
  mini->raise(busy);
  ASSERT_TRUE(mini->user_close());

  now += 1s;
  lumora::open_mini_player(p.app);
  mini = p.app.fake_window("mini");
  ASSERT_TRUE(mini);
  mini->raise(busy);
  EXPECT_TRUE(mini->loads().empty()) << "one report of the new page is a busy moment";
  now += 1s;
  mini->raise(Kind::engine_failed);
  EXPECT_TRUE(p.app.window("mini")) << "the closed one's failures counted against the new one";
  EXPECT_EQ(mini->loads(), std::vector<std::string>{p.page("mini.html")});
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
