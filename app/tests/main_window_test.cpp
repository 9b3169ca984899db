/*
 * Drives the main window on a fake app: the options it is created with, the ways start-up can
 * fail, and the scripts a finished page load sends. Failures are armed on the app before start()
 * runs, because setup creates the window and the threads inside that call. Tests that need a
 * working program go through started() instead and then call the plan's or the window's callbacks
 * by hand. The away flag is shared by the whole process and outlives each Program, so a test that
 * sets it has to put it back.
 */
#include "main_window.hpp"
#include "now_playing.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "lumora/config.hpp"
#include "update.hpp"

namespace {

using lumora::testing::Program;

TEST(MainWindow, CreatedWithItsPropertiesOnTheStartScreen) {
  for (bool minimized : {false, true}) {
    Program p(minimized);
    p.started();
    auto w = p.app.fake_window("main");
    ASSERT_TRUE(w);
    const auto& o = w->options();
    EXPECT_EQ(o.url, p.page("index.html"));
    EXPECT_EQ(o.title, "Lumora");
    EXPECT_EQ(o.inner_size.width, 1280);
    EXPECT_EQ(o.inner_size.height, 820);
    ASSERT_TRUE(o.min_inner_size);
    EXPECT_EQ(o.min_inner_size->width, 380);
    EXPECT_EQ(o.min_inner_size->height, 560);
    EXPECT_EQ(o.background.r, 0x0c);
    EXPECT_EQ(o.background.g, 0x0a);
    EXPECT_EQ(o.background.b, 0x12);
    EXPECT_EQ(o.background.a, 0xff);
    EXPECT_EQ(o.visible, !minimized);
    // Pins the length of the argument string, so an edit that adds or drops characters fails here;
    // the next check ties the same string to the engine settings in the plan.
    EXPECT_EQ(lumora::browser_args.size(), 125u);
    EXPECT_EQ(shell::browser_arguments(p.app.plan().engine), lumora::browser_args);
    EXPECT_TRUE(o.on_navigation);
    EXPECT_TRUE(o.on_page_load);
    // The version is given to the page once, in the same form the updater compares.
    EXPECT_EQ(o.init_script.find("__VERSION__"), std::string::npos);
    // The quotes belong to the check: the placeholder must become a script string, not bare text.
    // This literal and the next one both have to follow a change of the version constant.
    EXPECT_NE(o.init_script.find("\"1.5.3\""), std::string::npos);
    EXPECT_EQ(lumora::config::version, "1.5.3");
#ifdef _WIN32
    // enable_autofill: one step with the platform webview (WebKitGTK has no autofill).
    EXPECT_EQ(w->webview_steps(), 1);
#endif
  }
}

// The webview is made after setup returns (WebView2 makes it asynchronously):
// when the main window's cannot be made, start-up fails all the same, with
// the engine's reason. Another window's failure ends nothing.
TEST(MainWindow, AWebviewThatCannotBeMadeEndsStartUp) {
  Program p;
  p.started();
  ASSERT_TRUE(p.app.plan().on_window_event);
  shell::WindowOptions other;
  other.label = "mini";
  other.url = "mini.html";
  auto mini = p.app.create_window(other);
  ASSERT_TRUE(mini);
  shell::WindowEvent failed{shell::WindowEvent::Kind::webview_failed};
  failed.error = "the WebView2 runtime is not installed";
  // The first star unwraps the creation result, the second the window it holds. This window has to
  // fail before the main one, since afterwards the exit code is already set and the check below
  // would prove nothing.
  p.app.plan().on_window_event(p.app, **mini, failed);
  EXPECT_FALSE(p.app.exit_code());

  p.app.plan().on_window_event(p.app, *p.app.window("main"), failed);
  EXPECT_EQ(p.app.exit_code(), 1);
  // The message needs both parts: which window failed, and the engine's own reason copied from the
  // event.
  EXPECT_NE(p.app.start_error().find("main window"), std::string::npos) << p.app.start_error();
  EXPECT_NE(p.app.start_error().find("the WebView2 runtime is not installed"), std::string::npos);
}

TEST(MainWindow, SetupFailsWhenTheWindowCannotBeMade) {
  Program p;
  p.app.fail_create_window(true);
  auto s = p.app.start();
  ASSERT_FALSE(s);
  // A failure inside setup comes back as start()'s error, unlike the later webview failure above,
  // which shows in exit_code() and start_error().
  EXPECT_NE(s.error().message.find("main window"), std::string::npos);
}

// Setup starts three owned threads (the presence worker, the update check,
// the media controls' check); if one cannot start, setup fails with a message
// saying which.
TEST(Setup, FailsWhenAThreadCannotStart) {
  // The number is how many threads may start before one fails: 1 lets the presence worker start
  // and stops the update check. The table therefore fixes the starting order, and moving a thread
  // in setup means changing it here.
  const std::pair<int, const char*> cases[] = {{0, "presence worker"}, {1, "update check"}, {2, "media controls"}};
  for (const auto& [after, what] : cases) {
    Program p;
    p.app.fail_start_thread(after);
    auto s = p.app.start();
    ASSERT_FALSE(s) << what;
    EXPECT_NE(s.error().message.find(what), std::string::npos) << s.error().message;
    EXPECT_NE(s.error().message.find("fake: no thread could start"), std::string::npos) << s.error().message;
  }
}

TEST(MainWindow, SharedStateExistsBeforeTheWindow) {
  Program p;
  // Setup breaks off at the window, so whatever state is found afterwards was registered before
  // that step.
  p.app.fail_create_window(true);
  (void)p.app.start();
  EXPECT_TRUE(p.app.state<lumora::NowPlayingSlot>());
  EXPECT_TRUE(p.app.state<lumora::PendingUpdate>());
}

TEST(MainPageLoaded, ReappliesAwayAndTheUpdateNoticeOnFinishedLoadsOnly) {
  Program p;
  p.started();
  auto w = p.app.fake_window("main");
  // Calls the hook stored in the window's options directly, so no real page has to load.
  auto loaded = [&](shell::PageLoad e) { w->options().on_page_load(*w, e, "https://x/"); };

  loaded(shell::PageLoad::finished);
  EXPECT_TRUE(w->evals().empty());

  lumora::away_mode = true;
  p.app.state<lumora::PendingUpdate>()->put({"2.0.0-rc.1", {}});
  loaded(shell::PageLoad::started);
  EXPECT_TRUE(w->evals().empty());
  loaded(shell::PageLoad::finished);
  // Put back before the comparison, so that later tests in this process start with the flag off.
  lumora::away_mode = false;
  // Order counts: away mode first, then the update notice. The exact list also shows that each
  // script was sent once.
  EXPECT_EQ(w->evals(), (std::vector<std::string>{"window.__lmAway && window.__lmAway(true);",
                                                  "window.LMAppUpdate && window.LMAppUpdate(\"2.0.0-rc.1\");"}));

  w->fail_everything(true);
  loaded(shell::PageLoad::finished);  // failures are ignored
}

TEST(UpdateNotice, VersionIsAQuotedScriptString) {
  EXPECT_EQ(lumora::update_ready_script("1.6.0"), "window.LMAppUpdate && window.LMAppUpdate(\"1.6.0\");");
  // The quote and the backslash are escaped, so the text stays inside the string literal and
  // cannot end it early.
  EXPECT_EQ(lumora::update_ready_script("1\"); alert(1); (\"\\"),
            "window.LMAppUpdate && window.LMAppUpdate(\"1\\\"); alert(1); (\\\"\\\\\");");
  // Bytes E2 80 A8 are U+2028 in UTF-8, a line separator that older JavaScript engines reject
  // inside a string literal, so it is written as an escape, like the newline and byte 01.
  EXPECT_EQ(lumora::update_ready_script("a\nb\x01\xE2\x80\xA8"),
            "window.LMAppUpdate && window.LMAppUpdate(\"a\\nb\\x01\\u2028\");");
}

}  // namespace
