// The GTK backend for real: a window on a built-in page under a private X
// display, the page bridge with its grant check, and the any-thread operations
// called from a second thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <webkit2/webkit2.h>

#include "shell/app.hpp"

std::vector<shell::BuiltinPage> test_pages();

namespace {

using namespace std::chrono_literals;

TEST(GtkBackend, PageBridgeAndCrossThreadOperations) {
  std::atomic<int> secret_runs{0};
  std::atomic<bool> slow_on_loop{true};
  std::string title, url_from_worker, failure;
  bool dispatch_wait_on_loop_refused = false, menu_set = false;

  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.test"};
  plan.app_pages_host = "lumora.localhost";
  plan.pages = test_pages();
  plan.commands = {
      {"echo", [](shell::App&, const shell::Caller& c, std::string_view args) -> shell::CommandResult {
         auto j = shell::parse_json_strict(args);
         shell::Json out = shell::Json::object();
         out["window"] = c.window;
         out["args"] = *j;
         return out;
       }},
      {"slow", [&](shell::App& app, const shell::Caller&, std::string_view) -> shell::CommandResult {
         slow_on_loop = app.on_loop_thread();
         return shell::Json("done");
       }, true},
      {"secret", [&](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
         ++secret_runs;
         return shell::Json(nullptr);
       }},
  };
  plan.grants = {{"echo", "main", true, ""}, {"slow", "main", true, ""}, {"secret", "other", true, ""}};
  plan.setup = [&](shell::App& app) -> shell::Status {
    shell::WindowOptions o;
    o.label = "main";
    o.url = "page.html";
    o.title = "start";
    o.inner_size = {400, 300};
    auto w = app.create_window(o);
    if (!w) return shell::fail(w.error().message);
    dispatch_wait_on_loop_refused = !app.dispatch_wait([] {});
    if (auto s = app.create_menu({{shell::MenuEntry::Kind::item, "update", "Check for updates"}}, nullptr); !s) return s;
    return app.start_thread([&app, &title, &url_from_worker, &failure, &menu_set] {
      auto window = app.window("main");
      // Wait for the page to answer through the bridge and show it in its title.
      for (int i = 0; i < 200 && title.find("secret") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        if (!window->eval("document.title = document.title;")) failure = "eval from a worker failed";
        (void)app.dispatch_wait([&] {});
        auto t = app.window("main");
        auto u = t->url();
        if (u) url_from_worker = *u;
        std::string current;
        (void)app.dispatch_wait([&] {
          // The title is read on the loop through the platform webview.
          (void)t->with_webview([&](shell::NativeWebview native) {
            const char* s = webkit_web_view_get_title(native.view);
            current = s ? s : "";
          });
        });
        title = current;
      }
      menu_set = static_cast<bool>(app.menu_item("update")->set_text("Checking for updates\u2026"));
      app.exit(7);
    });
  };

  char arg0[] = "gtk_backend_test";
  char* argv[] = {arg0, nullptr};
  auto status = shell::run(std::move(plan), 1, argv);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 7);
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_TRUE(dispatch_wait_on_loop_refused);
  EXPECT_TRUE(menu_set);
  EXPECT_EQ(url_from_worker, "lumora://lumora.localhost/page.html");
  EXPECT_NE(title.find(R"(echo={"window":"main","args":{"x":[1,"two"]}})"), std::string::npos) << title;
  EXPECT_NE(title.find(R"(slow="done")"), std::string::npos) << title;
  // The shell reads hand-written call texts as the page wrote them: repeated
  // keys and a lone surrogate are argument errors for their ids; calls with
  // no usable id, or no text at all, get no answer.
  EXPECT_NE(title.find("hand=901:argument,902:argument,903:argument,999:ok "), std::string::npos) << title;
  EXPECT_NE(title.find("secret-error=permission denied"), std::string::npos) << title;
  EXPECT_EQ(secret_runs, 0);
  EXPECT_FALSE(slow_on_loop);
}

}  // namespace
