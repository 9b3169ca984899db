#include "mini.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include "app_fixture.hpp"
#include "clock.hpp"
#include "lifecycle.hpp"
#include "lumora/config.hpp"
#include "tray.hpp"

namespace {

using lumora::testing::Program;
using shell::Monitor;
using shell::Rect;

TEST(MiniCorner, TwentyUnitsInsideTheWorkAreaOrPinnedToItsEdge) {
  struct Case {
    const char* what;
    lumora::PhysicalArea area;
    double x, y;
  };
  const Case cases[] = {
      {"1080p, taskbar at the bottom", {0, 0, 1920, 1040, 1.0}, 1520, 904},
      {"1440p at 150 %", {0, 0, 2560, 1392, 1.5}, 2560 / 1.5 - 400, 792},
      {"taskbar at the top", {0, 40, 1920, 1040, 1.0}, 1520, 944},
      {"narrower than the window plus 20", {0, 0, 390, 1040, 1.0}, 0, 904},
      {"lower than the window plus 20", {0, 0, 1920, 120, 1.0}, 1520, 0},
      {"both, away from the origin", {100, 50, 300, 100, 1.0}, 100, 50},
      {"an area starting left of the origin", {-200, 0, 1920, 1080, 2.0}, -100 + 960 - 400, 540 - 136},
  };
  for (const auto& c : cases) {
    const auto p = lumora::mini_corner(c.area);
    EXPECT_NEAR(p.x, c.x, 1e-9) << c.what;
    EXPECT_NEAR(p.y, c.y, 1e-9) << c.what;
  }
  EXPECT_NEAR(lumora::mini_corner({0, 0, 2560, 1392, 1.5}).x, 1306.67, 0.005);
}

TEST(MiniCorner, ThePrimaryMonitorIsTheOneHoldingTheOrigin) {
  // A monitor left of the primary (negative origin) comes first in the list.
  const Monitor left{"left", Rect{{-1280, 0}, {1280, 1024}}, Rect{{-1280, 0}, {1280, 984}}, 1.0, false};
  const Monitor main{"main", Rect{{0, 0}, {1707, 960}}, Rect{{0, 0}, {1707, 928}}, 1.5, true};
  auto area = lumora::primary_work_area({left, main});
  ASSERT_TRUE(area);
  EXPECT_DOUBLE_EQ(area->width, 1707 * 1.5);
  EXPECT_DOUBLE_EQ(area->height, 928 * 1.5);
  EXPECT_DOUBLE_EQ(area->scale, 1.5);

  // No work area known: the whole monitor.
  const Monitor bare{"bare", Rect{{0, 0}, {1920, 1080}}, Rect{}, 1.0, true};
  EXPECT_DOUBLE_EQ(lumora::primary_work_area({bare})->height, 1080);

  // Nothing holds the origin (or nothing is known): no position at all.
  EXPECT_FALSE(lumora::primary_work_area({left}));
  EXPECT_FALSE(lumora::primary_work_area({}));
}

TEST(MiniPlayer, OpensWithItsSettingsAtTheCornerFromTheTray) {
  Program p;
  p.app.set_monitors({Monitor{"m", Rect{{0, 0}, {1920, 1080}}, Rect{{0, 0}, {1920, 1040}}, 1.0, true}});
  p.started();
  lumora::on_tray_menu(p.app, "mini");
  auto mini = p.app.fake_window("mini");
  ASSERT_TRUE(mini);
  const auto& o = mini->options();
  EXPECT_EQ(o.url, p.page("mini.html"));
  EXPECT_EQ(o.title, "Lumora \u00b7 mini player");
  EXPECT_EQ(o.inner_size, (shell::Size{380, 116}));
  EXPECT_EQ(o.position, (shell::Point{1520, 904}));
  EXPECT_FALSE(o.resizable || o.minimizable || o.maximizable || o.decorations);
  EXPECT_TRUE(o.shadow && o.always_on_top && o.skip_taskbar && o.transparent && o.visible && o.focused);
  EXPECT_EQ(o.background.a, 0);
  ASSERT_TRUE(o.backdrop);
  EXPECT_EQ((std::array<int, 4>{o.backdrop->r, o.backdrop->g, o.backdrop->b, o.backdrop->a}),
            (std::array<int, 4>{18, 14, 24, 120}));
  // It stays on the program's own pages.
  ASSERT_TRUE(o.on_navigation);
  auto to = [](const std::string& url) {
    shell::NavigationRequest r;
    r.url = *shell::parse_url(url);
    return r;
  };
  EXPECT_TRUE(o.on_navigation(to(p.page("mini.html"))));
  EXPECT_FALSE(o.on_navigation(to("https://example.org/")));

  // No primary monitor known: the system places it.
  Program q;
  q.app.set_monitors({});
  q.started();
  lumora::open_mini_player(q.app);
  ASSERT_TRUE(q.app.fake_window("mini"));
  EXPECT_FALSE(q.app.fake_window("mini")->options().position);
}

TEST(MiniPlayer, OpenAgainBringsTheSameWindowBackWhereItIs) {
  Program p;
  p.started();
  lumora::open_mini_player(p.app);
  auto mini = p.app.fake_window("mini");
  mini->set_minimized(true);
  mini->fail_action("show");  // each step is still tried
  lumora::open_mini_player(p.app);
  EXPECT_EQ(p.app.fake_window("mini"), mini);
  const auto actions = mini->actions();
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ((std::vector<std::string>(actions.end() - 2, actions.end())), (std::vector<std::string>{"unminimize", "focus"}));
  EXPECT_FALSE(*mini->is_minimized());
}

// Asked forward again and again (a page's lm_mini in a loop, the desktop's
// Raise): the focused, shown window is left alone, and one that lost the
// focus takes it back once a second at most.
TEST(MiniPlayer, RepeatedRequestsDoNotPullTheFocusBackEachTime) {
  struct Case {
    const char* label;
    std::function<void(Program&)> ask;
  };
  const std::vector<Case> cases = {
      {"mini", [](Program& p) { ASSERT_TRUE(p.app.invoke("main", std::string(lumora::config::service_origin) + "/", "lm_mini", R"({"open":true})")); }},
      {"main", [](Program& p) { lumora::show_main_window(p.app); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Program p;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(p.app.stop_signal()));
    clock->now = [&now] { return now; };
    p.app.manage(clock);
    p.started();
    lumora::open_mini_player(p.app);
    p.app.run_pending();
    auto window = p.app.fake_window(c.label);
    ASSERT_TRUE(window);
    auto focuses = [&] {
      p.app.settle();
      const auto a = window->actions();
      return std::count(a.begin(), a.end(), "focus");
    };
    window->raise(shell::WindowEvent::Kind::focus_gained);
    const auto before = focuses();
    for (int i = 0; i < 50; ++i) c.ask(p);
    EXPECT_EQ(focuses(), before) << "already the focused, shown window";

    window->raise(shell::WindowEvent::Kind::focus_lost);
    for (int i = 0; i < 50; ++i) c.ask(p);
    EXPECT_EQ(focuses(), before + 1) << "once within the second";
    now += std::chrono::seconds(1);
    c.ask(p);
    EXPECT_EQ(focuses(), before + 2);

    // Hidden, it is shown again whatever the focus said.
    window->raise(shell::WindowEvent::Kind::focus_gained);
    ASSERT_TRUE(window->hide());
    c.ask(p);
    p.app.settle();
    EXPECT_TRUE(*window->is_visible());
  }
}

TEST(MiniPlayer, AFailedCreationIsDroppedAndTheNextTriesAgain) {
  Program p;
  p.started();
  p.app.fail_create_window(true);
  lumora::open_mini_player(p.app);
  EXPECT_FALSE(p.app.window("mini"));
  p.app.fail_create_window(false);
  lumora::open_mini_player(p.app);
  EXPECT_TRUE(p.app.window("mini"));
}

TEST(MiniPlayer, PageCommandsOpenAndCloseIt) {
  Program p;
  p.started();
  using Kind = shell::CommandError::Kind;
  const std::string service = std::string(lumora::config::service_origin) + "/music";
  // lm_mini runs on a task; the window is made on the loop afterwards.
  ASSERT_TRUE(p.app.invoke("main", service, "lm_mini", R"({"open":true})"));
  p.app.run_pending();
  ASSERT_TRUE(p.app.window("mini"));
  for (const char* bad : {R"({})", R"({"open":"true"})", R"({"open":null})"}) {
    auto r = p.app.invoke("main", service, "lm_mini", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::argument) << bad;
  }
  ASSERT_TRUE(p.app.window("mini"));
  ASSERT_TRUE(p.app.invoke("main", service, "lm_mini", R"({"open":false})"));
  p.app.run_pending();
  EXPECT_FALSE(p.app.window("mini"));
  // Closing what is not open does nothing.
  ASSERT_TRUE(p.app.invoke("main", service, "lm_mini", R"({"open":false})"));

  // "close" from the mini page; "open" shows the main window first.
  lumora::open_mini_player(p.app);
  ASSERT_TRUE(p.app.invoke("mini", p.page("mini.html"), "mini_cmd", R"({"c":"close"})"));
  EXPECT_FALSE(p.app.window("mini"));
  lumora::open_mini_player(p.app);
  auto main = p.app.fake_window("main");
  main->set_visible(false);
  ASSERT_TRUE(p.app.invoke("mini", p.page("mini.html"), "mini_cmd", R"({"c":"open"})"));
  p.app.run_pending();
  EXPECT_TRUE(*main->is_visible());
  EXPECT_FALSE(p.app.window("mini"));
}

TEST(MiniPlayer, ItsPlaceIsKeptWhenItClosesAndUsedWhenItOpensAgain) {
  Program p;
  p.started();
  lumora::open_mini_player(p.app);
  auto mini = p.app.fake_window("mini");
  auto g = *mini->geometry();
  g.position = {300, 200};
  mini->set_geometry(g);
  ASSERT_TRUE(p.app.invoke("mini", p.page("mini.html"), "mini_cmd", R"({"c":"close"})"));
  lumora::open_mini_player(p.app);
  ASSERT_TRUE(p.app.fake_window("mini"));
  EXPECT_NE(p.app.fake_window("mini"), mini);
  EXPECT_EQ(p.app.fake_window("mini")->geometry()->position, (shell::Point{300, 200}));
}

TEST(MiniPlayer, OpenFromAnotherThreadIsCarriedToTheLoop) {
  Program p;
  p.started();
  std::thread([&] { lumora::open_mini_player(p.app); }).join();
  EXPECT_FALSE(p.app.window("mini"));
  p.app.run_pending();
  EXPECT_TRUE(p.app.window("mini"));
}

}  // namespace
