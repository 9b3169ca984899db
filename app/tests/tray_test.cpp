#include "tray.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "main_window.hpp"
#include "remote.hpp"
#include "update.hpp"

namespace {

using lumora::testing::Program;

TEST(Tray, MenuItemsInOrder) {
  std::vector<std::string> got;
  for (const auto& e : lumora::tray_menu_entries(true))
    got.push_back(e.kind == shell::MenuEntry::Kind::separator ? "-" : e.id + "=" + e.text);
  const std::vector<std::string> expected = {
      "open=Open Lumora", "-", "play=Play / pause", "prev=Previous song", "next=Next song", "mini=Mini player", "-",
      "autostart=" + std::string(lumora::autostart_item_text()), "update=Check for updates", "quit=Quit Lumora"};
  EXPECT_EQ(got, expected);
#ifdef _WIN32
  EXPECT_EQ(lumora::autostart_item_text(), "Start with Windows");
#endif
}

// Setup makes the menu and the icon; the check mark starts from what the
// system says, and off when it cannot say.
TEST(Tray, CreatedInSetupWithTheAutostartMark) {
  struct Case {
    bool enabled, question_fails, mark;
  };
  for (const auto& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    Program p;
    p.app.set_autostart_state(c.enabled);
    p.app.fail_autostart_question(c.question_fails);
    p.started();
    ASSERT_TRUE(p.app.tray_options());
    EXPECT_EQ(p.app.tray_options()->tooltip, "Lumora");
    ASSERT_TRUE(p.app.fake_menu_item("autostart"));
    EXPECT_EQ(p.app.fake_menu_item("autostart")->checked(), c.mark);
    auto update_item = p.app.state<lumora::UpdateMenuItem>();
    ASSERT_TRUE(update_item && update_item->item);
    EXPECT_EQ(update_item->item->id(), "update");
  }
  EXPECT_EQ(Program().app.plan().autostart_args, std::vector<std::string>{"--minimized"});
}

// The toggle with every answer and failure: the mark ends as the system says
// afterwards, or as requested when it cannot say.
TEST(Tray, AutostartToggle) {
  struct Case {
    const char* name;
    bool before;
    bool question_fails, request_fails;
    bool requested, state_after, mark;
  };
  const Case cases[] = {
      {"on to off", true, false, false, false, false, false},
      {"off to on", false, false, false, true, true, true},
      {"cannot say: asks for on", true, true, false, true, true, true},
      {"request refused: the mark shows the truth", false, false, true, true, false, false},
      {"neither works: the mark shows the request", false, true, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.app.set_autostart_state(c.before);
    p.started();
    p.app.fail_autostart_question(c.question_fails);
    p.app.fail_autostart_request(c.request_fails);
    lumora::on_tray_menu(p.app, "autostart");
    ASSERT_FALSE(p.app.autostart_requests().empty());
    EXPECT_EQ(p.app.autostart_requests().back(), c.requested);
    EXPECT_EQ(p.app.autostart(), c.state_after);
    EXPECT_EQ(p.app.fake_menu_item("autostart")->checked(), c.mark);
  }
}

TEST(Tray, MenuHandlerByIdAndTheIconsClick) {
  struct Case {
    const char* id;
    const char* script;  // evaluated in the main page, or ""
  };
  const Case cases[] = {
      {"play", "b-play"}, {"prev", "b-prev"}, {"next", "b-next"}, {"Play", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Program p;
    p.started();
    auto w = p.app.fake_window("main");
    p.app.menu_click(c.id);
    const auto evals = w->evals();
    if (*c.script) {
      ASSERT_EQ(evals.size(), 1u);
      EXPECT_EQ(evals[0], lumora::click_button_script(c.script));
    } else {
      EXPECT_TRUE(evals.empty());
    }
    EXPECT_FALSE(p.app.exit_code());
  }

  Program p;
  p.started();
  auto w = p.app.fake_window("main");
  w->set_visible(false);
  lumora::away_mode = true;
  p.app.menu_click("open");
  EXPECT_TRUE(*w->is_visible());
  EXPECT_FALSE(lumora::away_mode);
  // The icon's click does the same.
  EXPECT_FALSE(w->user_close());
  ASSERT_TRUE(p.app.tray_options()->on_activate);
  p.app.tray_options()->on_activate();
  EXPECT_TRUE(*w->is_visible());
  EXPECT_FALSE(lumora::away_mode);

  p.app.menu_click("quit");
  EXPECT_EQ(p.app.exit_code(), 0);
}

}  // namespace
