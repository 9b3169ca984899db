// The Win32 backend for real, under wine64 and a private X display, against
// the WebView2 double (webview2_double/): the program's windows, built-in
// pages, bridge, navigation rules and any-thread operations, observed at the
// engine's COM boundary. Each case runs shell::run() in a process of its own
// (ctest runs them one by one with --gtest_filter).
//
// The default-browser hand-over is observed without a browser: this program,
// started with --record-open URL, appends the address to a file, and the test
// makes it the prefix's handler of https and mailto (HKCU and HKLM classes, as
// wine's ShellExecute reads them).
#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <dwmapi.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumora_double.h"
#include "ring_support.hpp"
#include "shell/app.hpp"
#include "shell/win32/backdrop.hpp"
#include "shell/win32/com.hpp"
#include "shell/win32/media.hpp"
#include "shell/win32/text.hpp"
#include "smtc_double.h"

std::vector<shell::BuiltinPage> ring_pages();

namespace {

using namespace std::chrono_literals;
using ring::call;
using ring::dump_log;
using ring::entries;
using ring::read_file;
using ring::reply_for;
using ring::wait_for;

shell::ShellSpec base_plan() {
  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.ring"};
  plan.app_pages_host = "lumora.localhost";
  plan.pages = ring_pages();
  plan.engine.retry_delay = 50ms;  // an engine asked again soon, so cases stay short
  return plan;
}

int run_plan(shell::ShellSpec plan) {
  char arg0[] = "win32_backend_test";
  char* argv[] = {arg0, nullptr};
  auto status = shell::run(std::move(plan), 1, argv);
  EXPECT_TRUE(status) << (status ? "" : status.error().message);
  return status ? *status : -1;
}

// Runs `body` on a worker once the main window's webview is ready, then ends
// the loop with status 7.
std::function<shell::Status(shell::App&)> main_window_then(shell::WindowOptions options,
                                                           std::function<void(shell::App&)> body) {
  return [options, body](shell::App& app) -> shell::Status {
    auto w = app.create_window(options);
    if (!w) return shell::fail(w.error().message);
    auto started = app.start_thread([&app, body] {
      if (wait_for([] { return lumora_double_webview_count() == 1 && !entries("navigation wv0").empty(); }))
        body(app);
      else
        ADD_FAILURE() << "the webview never navigated\n" << dump_log();
      app.exit(7);
    });
    if (!started) return shell::fail(started.error().message);
    return {};
  };
}

shell::WindowOptions main_options() {
  shell::WindowOptions o;
  o.label = "main";
  o.url = "index.html";
  o.title = "Lumora";
  o.inner_size = {640, 480};
  o.background = {16, 32, 48, 255};
  o.init_script = "window.__ring_init = 1;";
  return o;
}

TEST(Win32Backend, MainWindowPagesAndTheBridgeByCaller) {
  std::atomic<int> who_runs{0};
  std::string served_body, served_type, missing_status, client_size;
  int served_status = 0, missing = 0;
  struct Case {
    const char* name;
    const char* source;
    int frame;  // -2: the top document; -1: a message on the top event from another address; >= 0: a frame's
    bool runs;
    const char* reply;  // part of the reply, "" for none
  };
  const std::vector<Case> cases = {
      {"built-in page", "https://lumora.localhost/index.html", -2, true, R"("ok":true)"},
      {"service", "https://music.example/home", -2, true, R"("ok":true)"},
      {"service subdomain", "https://sub.music.example/home", -2, false, R"("kind":"permission")"},
      {"other origin", "https://other.example/", -2, false, R"("kind":"permission")"},
      {"frame's message on the frame", "https://music.example/frame", 0, false, ""},
      {"frame's message on the top event", "https://music.example/frame", -1, false, ""},
  };
  std::vector<std::string> replies(cases.size());
  std::vector<int> ran(cases.size());
  // Call texts a page's script can write by hand, from the service's document:
  // answered with an argument error for their id, or (no usable id) not at all.
  struct HandMade {
    const char* text;
    int id;  // -1: no answer
  };
  const std::vector<HandMade> hand_made = {
      {R"({"id":201,"cmd":"who","args":{"x":1,"x":2}})", 201},
      {R"({"id":202,"cmd":"who","args":{"t":"\ud800"}})", 202},
      {R"({"id":1.5,"cmd":"who","args":{}})", -1},
      {R"({"id":203,"id":204,"cmd":"who","args":{}})", -1},
  };
  std::vector<std::string> hand_replies(hand_made.size());
  std::string last_reply;
  size_t hand_answers = 0;
  int hand_runs = -1;
  std::string big_reply, small_reply, unread_reply;
  int big_runs = -1;
  double big_ms = -1;

  auto plan = base_plan();
  plan.commands = {{"who", [&](shell::App&, const shell::Caller& c, std::string_view) -> shell::CommandResult {
                      ++who_runs;
                      return shell::Json(c.url);
                    }}};
  plan.grants = {{"who", "main", true, ""}, {"who", "main", false, "https://music.example"}};
  auto options = main_options();
  options.background.a = 200;  // the engine takes 0 or 255 only
  plan.setup = main_window_then(options, [&](shell::App&) {
    LumoraDoubleResponse r{};
    if (lumora_double_request_resource(0, "https://lumora.localhost/index.html", 2 /* DOCUMENT */, &r) == 0 && r.intercepted) {
      served_status = r.status;
      served_body.assign(reinterpret_cast<char*>(r.body), r.body_size);
      std::string h = r.headers;
      auto at = h.find("Content-Type: ");
      if (at != std::string::npos) served_type = h.substr(at + 14, h.find('\n', at) - at - 14);
    }
    lumora_double_free(r.body);
    LumoraDoubleResponse m{};
    if (lumora_double_request_resource(0, "https://lumora.localhost/missing.html", 2, &m) == 0) missing = m.intercepted ? m.status : -1;
    lumora_double_free(m.body);
    RECT rc{};
    GetClientRect(static_cast<HWND>(lumora_double_parent_window(0)), &rc);
    client_size = std::to_string(rc.right - rc.left) + "x" + std::to_string(rc.bottom - rc.top);

    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      std::string top = c.frame == -2 ? c.source : "https://music.example/home";
      lumora_double_navigate(0, top.c_str(), 0, 0);
      int before = who_runs;
      int id = 100 + static_cast<int>(i);
      std::string origin = std::string(c.source).substr(0, std::string(c.source).find('/', 8));
      if (c.frame >= 0) {
        int frame = lumora_double_create_frame(0, "inner");
        lumora_double_web_message(0, frame, c.source, call(id, "who", origin).c_str(), 1);
      } else {
        lumora_double_web_message(0, -1, c.source, call(id, "who", origin).c_str(), 1);
      }
      replies[i] = reply_for(id);
      ran[i] = who_runs - before;
    }

    lumora_double_navigate(0, "https://music.example/home", 0, 0);
    const int before = who_runs;
    const size_t posted_before = entries("post-string wv0 ").size();
    for (const HandMade& h : hand_made)
      lumora_double_web_message(0, -1, "https://music.example/home",
                                ring::call_message(h.text, "https://music.example").c_str(), 1);
    // One good call last: once it is answered, every earlier answer is in.
    lumora_double_web_message(0, -1, "https://music.example/home", call(209, "who", "https://music.example").c_str(), 1);
    last_reply = reply_for(209);
    for (size_t i = 0; i < hand_made.size(); ++i)
      if (hand_made[i].id >= 0) hand_replies[i] = reply_for(hand_made[i].id, 100ms);
    hand_answers = entries("post-string wv0 ").size() - posted_before;
    hand_runs = who_runs - before;

    // Over the limit, posted past the forwarder (the page's world can post
    // itself): refused before its text is narrowed, and answered for the id
    // its first bytes name; one that names none is not. A small call after.
    const std::string pad(300 * 1024, 'a');
    const int before_big = who_runs;
    const auto big_started = std::chrono::steady_clock::now();
    lumora_double_web_message(0, -1, "https://music.example/home",
                              call(301, "who", "https://music.example", R"({"s":")" + pad + R"("})").c_str(), 1);
    big_reply = reply_for(301);
    big_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - big_started).count();
    lumora_double_web_message(
        0, -1, "https://music.example/home",
        ring::call_message(R"({"cmd":"who","id":302,"args":{"s":")" + pad + R"("}})", "https://music.example").c_str(), 1);
    lumora_double_web_message(0, -1, "https://music.example/home", call(303, "who", "https://music.example").c_str(), 1);
    small_reply = reply_for(303);
    unread_reply = reply_for(302, 100ms);
    big_runs = who_runs - before_big;
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_EQ(client_size, "640x480");
  EXPECT_EQ(entries("background wv0"), std::vector<std::string>{"background wv0 16,32,48,255"});
  EXPECT_TRUE(ring::has_entry("setting wv0 IsReputationCheckingRequired=0")) << dump_log();
  EXPECT_TRUE(ring::has_entry("environment-background 0")) << "webviews start white before their colour\n" << dump_log();
  EXPECT_TRUE(entries("setting wv0 IsNonClientRegionSupportEnabled").empty()) << "a framed window drags by its frame";
  auto bounds = entries("bounds wv0");
  ASSERT_FALSE(bounds.empty());
  EXPECT_EQ(bounds.back(), "bounds wv0 0,0 640x480");
  EXPECT_FALSE(entries("navigate wv0 https://lumora.localhost/index.html").empty()) << dump_log();
  EXPECT_FALSE(entries("filter wv0 https://lumora.localhost/*").empty()) << dump_log();
  bool init_added = false;
  for (auto& e : entries("add-script wv0"))
    if (e.find("window.__ring_init = 1;") != std::string::npos) init_added = true;
  EXPECT_TRUE(init_added) << dump_log();
  // The first document starts once the bridge's two scripts and the window's
  // own are in place (their completions came), never before.
  auto documents = entries("document wv0 ");
  ASSERT_FALSE(documents.empty()) << dump_log();
  EXPECT_EQ(documents.front(), "document wv0 https://lumora.localhost/index.html scripts=3/3") << dump_log();

  EXPECT_EQ(served_status, 200);
  EXPECT_EQ(served_type.substr(0, 9), "text/html") << served_type;
  EXPECT_EQ(served_body, read_file(LUMORA_RING_PAGE));
  EXPECT_NE(missing, 200) << "a page that does not exist is not served as one";

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ran[i], cases[i].runs ? 1 : 0);
    if (*cases[i].reply) {
      EXPECT_NE(replies[i].find(cases[i].reply), std::string::npos) << replies[i];
    } else {
      EXPECT_EQ(replies[i], "");
    }
  }
  // The caller's address is the engine's, not the page's own word.
  EXPECT_NE(replies[1].find(R"("value":"https://music.example/home")"), std::string::npos) << replies[1];

  EXPECT_NE(last_reply.find(R"("ok":true)"), std::string::npos) << last_reply << dump_log();
  EXPECT_EQ(hand_runs, 1) << "only the good call ran";
  EXPECT_NE(big_reply.find(R"("error":"the call is larger than 256 KiB")"), std::string::npos) << big_reply;
  EXPECT_LT(big_ms, 1000);
  EXPECT_NE(small_reply.find(R"("ok":true)"), std::string::npos) << small_reply;
  EXPECT_EQ(unread_reply, "") << "an answer without a readable id could settle another call";
  EXPECT_EQ(big_runs, 1) << "only the small call ran";
  EXPECT_EQ(hand_answers, 3u) << "two argument errors and the good call's answer\n" << dump_log();
  for (size_t i = 0; i < hand_made.size(); ++i) {
    if (hand_made[i].id >= 0) {
      EXPECT_NE(hand_replies[i].find(R"("kind":"argument")"), std::string::npos) << hand_made[i].text;
    }
  }
}

TEST(Win32Backend, NavigationDecisionsAndTheDefaultBrowser) {
  ring::OpenerHook hook;
  std::vector<std::string> asked;
  struct Nav {
    const char* url;
    bool user;
    int expect;  // 1 cancelled, 0 allowed
  };
  const std::vector<Nav> navs = {
      {"https://music.example/library", true, 0},
      {"https://elsewhere.example/", true, 1},
      {"https://elsewhere.example/", false, 1},
      {"mailto:someone@example.org", true, 1},  // handed to the mail client, never loaded
  };
  std::vector<int> got(navs.size(), -9);
  int frame_ok = -9, frame_mail = -9, popup_user = -9, popup_script = -9;

  auto plan = base_plan();
  auto options = main_options();
  options.on_navigation = [&](const shell::NavigationRequest& r) {
    asked.push_back(r.url.text + (r.user_gesture ? " user" : " script"));
    return r.url.scheme == "mailto" || r.url.host == "lumora.localhost" || r.url.host == "music.example";
  };
  plan.setup = main_window_then(options, [&](shell::App&) {
    for (size_t i = 0; i < navs.size(); ++i) got[i] = lumora_double_navigate(0, navs[i].url, navs[i].user, 0);
    frame_ok = lumora_double_frame_navigate(0, -1, "https://ads.example/frame", 0);
    frame_mail = lumora_double_frame_navigate(0, -1, "mailto:x@example.org", 0);
    popup_user = lumora_double_new_window(0, "https://elsewhere.example/article", 1);
    popup_script = lumora_double_new_window(0, "https://elsewhere.example/popup", 0);
    wait_for([&] { return hook.opened().find("article") != std::string::npos; }, 5000ms);
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  for (size_t i = 0; i < navs.size(); ++i) EXPECT_EQ(got[i], navs[i].expect) << navs[i].url;
  EXPECT_EQ(asked.front(), "https://lumora.localhost/index.html script");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "https://elsewhere.example/ user"), asked.end());
  EXPECT_EQ(frame_ok, 0) << "frames load freely";
  EXPECT_EQ(frame_mail, 1) << "a frame never opens the mail client";
  EXPECT_EQ(popup_user, 1) << "Handled, and no new window";
  EXPECT_EQ(popup_script, 1);
  std::string opened = hook.opened();
  EXPECT_NE(opened.find("https://elsewhere.example/article"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("popup"), std::string::npos) << "a script's window.open opens nothing: " << opened;
  EXPECT_NE(opened.find("mailto:someone@example.org"), std::string::npos) << opened;
}

TEST(Win32Backend, FailedWebviewIsReported) {
  lumora_double_fail_controllers(static_cast<long>(E_ACCESSDENIED));
  std::string error;
  bool ready = false;
  auto plan = base_plan();
  plan.on_window_event = [&](shell::App&, shell::Window&, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::webview_failed) error = e.error;
    if (e.kind == shell::WindowEvent::Kind::webview_ready) ready = true;
  };
  plan.setup = [&](shell::App& app) -> shell::Status {
    auto w = app.create_window(main_options());
    if (!w) return shell::fail(w.error().message);
    (void)(*w)->eval("never()");  // queued, then dropped with the webview
    auto started = app.start_thread([&app] {
      // Asked for three more times, each from a new environment, before it fails.
      wait_for([&] { return entries("controller-failed").size() == 4; });
      (void)app.dispatch_wait([] {});
      app.exit(7);
    });
    if (!started) return shell::fail(started.error().message);
    return {};
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  EXPECT_FALSE(ready);
  EXPECT_NE(error.find("webview"), std::string::npos) << error;
  EXPECT_EQ(entries("create-controller").size(), 4u) << dump_log();
  EXPECT_EQ(entries("environment ").size(), 4u) << dump_log();
  EXPECT_TRUE(entries("execute").empty()) << dump_log();
}

// COREWEBVIEW2_PROCESS_FAILED_KIND, as the double takes it.
enum ProcessKind {
  browser_exited = 0,
  render_exited = 1,
  render_unresponsive = 2,
  frame_render_exited = 3,
  utility_exited = 4,
  gpu_exited = 6,
};

// The engine's processes failing under the page, by kind. The top frame's
// renderer ending or not answering is reported as engine_failed, saying
// which: the window keeps its webview and the page the program then loads
// shows. An answer owed to a page that ended is dropped; a page that does not
// answer is still there, and so is what it is owed. A frame's renderer, or a
// helper process the engine starts again itself, is nothing the program
// hears of.
TEST(Win32Backend, PageProcessFailuresAreReported) {
  using shell::EngineFailure;
  struct Case {
    const char* name;
    int kind;
    std::optional<EngineFailure> reported;
  };
  // "The ProcessFailed event will continue to be raised every few seconds
  // until the renderer process has become responsive again" and
  // unresponsiveness can mean that "the system is busy"
  // (COREWEBVIEW2_PROCESS_FAILED_KIND): each report reaches the program as
  // the engine gave it, and the backend itself acts on none.
  const std::vector<Case> cases = {
      {"a frame's renderer exited", frame_render_exited, std::nullopt},
      {"the GPU process exited", gpu_exited, std::nullopt},
      {"a utility process exited", utility_exited, std::nullopt},
      {"the page's renderer exited", render_exited, EngineFailure::ended},
      {"the page's renderer stopped answering", render_unresponsive, EngineFailure::unresponsive},
      {"still not answering at the next report", render_unresponsive, EngineFailure::unresponsive},
  };
  const std::string page = "https://lumora.localhost/index.html";
  // engine_failed's reports, as (failure, error); event loop
  std::vector<std::pair<EngineFailure, std::string>> failures;
  std::atomic<int> held{0}, released{0};
  std::vector<size_t> reported(cases.size()), navigated(cases.size());
  std::vector<std::optional<EngineFailure>> as(cases.size());
  std::string owed_answer = "unset", hung_answer = "unset", later_answer;
  int raised = 0;

  auto plan = base_plan();
  plan.commands = {{"hold",
                    [&](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
                      const int mine = ++held;
                      wait_for([&] { return released.load() >= mine; });
                      return shell::Json("late");
                    },
                    true},
                   {"who", [](shell::App&, const shell::Caller& c, std::string_view) -> shell::CommandResult {
                      return shell::Json(c.url);
                    }}};
  plan.grants = {{"hold", "main", true, ""}, {"who", "main", true, ""}};
  // The program's part, as Lumora's for a page that ended: load it again.
  plan.on_window_event = [&](shell::App&, shell::Window& w, shell::WindowEvent& e) {
    if (e.kind != shell::WindowEvent::Kind::engine_failed) return;
    failures.emplace_back(e.failure, e.error);
    if (e.failure == EngineFailure::ended) (void)w.load("index.html");
  };
  plan.setup = main_window_then(main_options(), [&](shell::App& app) {
    const auto navigations = [&] { return entries("navigate wv0 " + page).size(); };
    std::vector<std::pair<EngineFailure, std::string>> seen;
    // The loop has run what was reported, and a page it loaded has its new document.
    const auto settle = [&] {
      (void)app.dispatch_wait([&] { seen = failures; });
      wait_for([] { return entries("document wv0 ").size() >= entries("navigate wv0 ").size(); });
    };

    // A call still running when its document's process ends: no answer.
    lumora_double_web_message(0, -1, page.c_str(), call(1, "hold", "https://lumora.localhost").c_str(), 1);
    if (!wait_for([&] { return held.load() == 1; })) ADD_FAILURE() << "the held command never ran";
    raised = lumora_double_process_failed(0, render_exited);
    released = 1;
    owed_answer = reply_for(1, 1500ms);

    for (size_t i = 0; i < cases.size(); ++i) {
      settle();
      const size_t failures_before = seen.size(), navigations_before = navigations();
      lumora_double_process_failed(0, cases[i].kind);
      // engine_failed is reported from the loop, where the program loads at once.
      settle();
      reported[i] = seen.size() - failures_before;
      if (reported[i]) as[i] = seen.back().first;
      navigated[i] = navigations() - navigations_before;
    }

    // A call running while its page does not answer, twice in a row: the
    // page is still there, and gets its answer.
    settle();
    lumora_double_web_message(0, -1, page.c_str(), call(2, "hold", "https://lumora.localhost").c_str(), 1);
    if (!wait_for([&] { return held.load() == 2; })) ADD_FAILURE() << "the second held command never ran";
    lumora_double_process_failed(0, render_unresponsive);
    lumora_double_process_failed(0, render_unresponsive);
    settle();
    released = 2;
    hung_answer = reply_for(2, 3000ms);

    lumora_double_navigate(0, page.c_str(), 0, 0);
    lumora_double_web_message(0, -1, page.c_str(), call(3, "who", "https://lumora.localhost").c_str(), 1);
    later_answer = reply_for(3);
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_EQ(raised, 1) << "the backend listens for ProcessFailed";
  EXPECT_EQ(owed_answer, "") << "an answer reached the document that was lost";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(reported[i], cases[i].reported ? 1u : 0u);
    EXPECT_EQ(as[i], cases[i].reported);
    EXPECT_EQ(navigated[i], cases[i].reported == EngineFailure::ended ? 1u : 0u) << dump_log();
  }
  ASSERT_EQ(failures.size(), 6u) << "the first exit, the table's three, the two around the held call";
  EXPECT_NE(failures[0].second.find("ended"), std::string::npos) << failures[0].second;
  EXPECT_NE(failures[2].second.find("stopped answering"), std::string::npos) << failures[2].second;
  EXPECT_NE(hung_answer.find(R"("value":"late")"), std::string::npos)
      << "a page that did not answer lost its call's answer: " << hung_answer << "\n" << dump_log();
  EXPECT_NE(later_answer.find(R"("ok":true)"), std::string::npos)
      << "the bridge serves the page loaded again: " << later_answer;
  EXPECT_TRUE(entries("dead-call").empty()) << dump_log();
}

// The browser process ended: the engine closed the window's controller and
// webview. A new pair is made in the same window, with everything the first
// had (pages, bridge, scripts, settings); steps asked meanwhile wait for it;
// engine_failed follows once it exists, and only the page the program loads
// then is navigated (webview_ready is not reported again). When no new
// controller can be made, the window reports webview_failed.
TEST(Win32Backend, BrowserProcessExitMakesTheWebviewAgain) {
  std::vector<std::string> events;  // event loop
  const std::string again = "https://lumora.localhost/index.html#again";
  std::string answer;
  HWND first_parent = nullptr, second_parent = nullptr;
  int raised = -9;

  auto plan = base_plan();
  plan.commands = {{"who", [](shell::App&, const shell::Caller& c, std::string_view) -> shell::CommandResult {
                      return shell::Json(c.url);
                    }}};
  plan.grants = {{"who", "main", true, ""}};
  plan.on_window_event = [&](shell::App&, shell::Window& w, shell::WindowEvent& e) {
    using K = shell::WindowEvent::Kind;
    if (e.kind == K::webview_ready) events.push_back("ready");
    if (e.kind == K::webview_failed) events.push_back("webview_failed: " + e.error);
    if (e.kind == K::engine_failed) {
      events.push_back("engine_failed: " + e.error);
      (void)w.load("index.html#again");
    }
  };
  plan.setup = main_window_then(main_options(), [&](shell::App& app) {
    // Raised on the loop, where a script asked right after it must wait for
    // the new webview.
    (void)app.dispatch_wait([&] {
      raised = lumora_double_process_failed(0, browser_exited);
      (void)app.window("main")->eval("asked_meanwhile()");
    });
    if (!wait_for([] { return !entries("navigation wv1 ").empty(); }))
      ADD_FAILURE() << "no page in a new webview\n" << dump_log();
    first_parent = static_cast<HWND>(lumora_double_parent_window(0));
    second_parent = static_cast<HWND>(lumora_double_parent_window(1));
    lumora_double_web_message(1, -1, again.c_str(), call(3, "who", "https://lumora.localhost").c_str(), 1);
    answer = reply_for(3, 2000ms, 1);

    // Once more, and no controller can be made now, however often asked
    // (three more times, a second apart, each from a new environment).
    lumora_double_fail_controllers(static_cast<long>(E_ACCESSDENIED));
    lumora_double_process_failed(1, browser_exited);
    wait_for([] { return entries("controller-failed").size() == 4; }, 10000ms);
    (void)app.dispatch_wait([] {});
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_EQ(raised, 1);
  ASSERT_EQ(events.size(), 3u) << dump_log();
  EXPECT_EQ(events[0], "ready");
  EXPECT_NE(events[1].find("engine_failed: the engine's browser process ended"), std::string::npos) << events[1];
  EXPECT_NE(events[2].find("webview_failed: after the engine's browser process ended"), std::string::npos) << events[2];

  EXPECT_EQ(entries("create-controller").size(), 6u) << dump_log();
  EXPECT_EQ(entries("environment ").size(), 4u) << "a new environment before each retry\n" << dump_log();
  EXPECT_TRUE(ring::has_entry("close wv0")) << dump_log();
  EXPECT_TRUE(ring::has_entry("close wv1")) << dump_log();
  EXPECT_TRUE(entries("dead-call").empty()) << "the backend kept using a closed webview\n" << dump_log();
  EXPECT_NE(first_parent, nullptr);
  EXPECT_EQ(second_parent, first_parent) << "made again in the same window";
  // What the first webview had, the second has too.
  const auto after_tag = [](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (auto& e : list) out.push_back(e.substr(e.find(' ', e.find(" wv") + 1) + 1));
    return out;
  };
  EXPECT_EQ(after_tag(entries("add-script wv1 ")), after_tag(entries("add-script wv0 ")));
  EXPECT_EQ(after_tag(entries("filter wv1 ")), after_tag(entries("filter wv0 ")));
  EXPECT_EQ(after_tag(entries("setting wv1 ")), after_tag(entries("setting wv0 ")));
  EXPECT_EQ(after_tag(entries("background wv1 ")), after_tag(entries("background wv0 ")));
  EXPECT_FALSE(entries("bounds wv1 0,0 640x480").empty()) << dump_log();
  auto documents = entries("document wv1 ");
  ASSERT_FALSE(documents.empty()) << dump_log();
  EXPECT_EQ(documents.front(), "document wv1 " + again + " scripts=3/3") << "the scripts were not in place\n" << dump_log();
  EXPECT_TRUE(ring::has_entry("focus wv1 0")) << "the window in front types into its new page\n" << dump_log();
  // Only the program's page: not the start address again.
  EXPECT_EQ(entries("navigate wv1 "), std::vector<std::string>{"navigate wv1 " + again}) << dump_log();
  EXPECT_EQ(entries("execute wv1 "), std::vector<std::string>{"execute wv1 asked_meanwhile()"}) << dump_log();
  EXPECT_NE(answer.find(R"("value":")" + again + "\""), std::string::npos) << answer;
}

// Navigations that never bring a new document leave the page as it was: a
// link handed to the default browser, and a redirect the rules refuse after
// its first hop was allowed. "A cancelled navigation will fire a
// NavigationCompleted event with a WebErrorStatus of
// COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED" (the double does): that is
// no page load, and the page's pending calls still get their answers, since
// its document never went ("ContentLoading runs before any content is
// loaded", and only for a new document).
TEST(Win32Backend, NavigationsThatNeverCommitKeepThePage) {
  const std::string page = "https://lumora.localhost/index.html";
  std::vector<std::string> loads;  // event loop
  std::atomic<bool> held{false}, release{false};
  int link = -9, redirected = -9, loaded = -9;
  size_t cancelled_completions = 0, loads_after_cancels = 0;
  std::string owed_answer;

  auto plan = base_plan();
  plan.commands = {{"hold",
                    [&](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
                      held = true;
                      wait_for([&] { return release.load(); });
                      return shell::Json("late");
                    },
                    true}};
  plan.grants = {{"hold", "main", true, ""}};
  auto options = main_options();
  options.on_navigation = [](const shell::NavigationRequest& r) { return r.url.host != "elsewhere.example"; };
  options.on_page_load = [&](shell::Window&, shell::PageLoad load, const std::string& url) {
    if (load == shell::PageLoad::finished) loads.push_back(url);
  };
  plan.setup = main_window_then(options, [&](shell::App& app) {
    lumora_double_web_message(0, -1, page.c_str(), call(1, "hold", "https://lumora.localhost").c_str(), 1);
    if (!wait_for([&] { return held.load(); })) ADD_FAILURE() << "the held command never ran";
    link = lumora_double_navigate(0, "https://elsewhere.example/article", 1, 0);
    redirected = lumora_double_redirect(0, "https://lumora.localhost/go", "https://elsewhere.example/landing", 1);
    wait_for([] { return entries("completed wv0 ").size() >= 3; });
    (void)app.dispatch_wait([] {});
    cancelled_completions = entries("completed wv0 ").size();
    loads_after_cancels = loads.size();
    release = true;
    owed_answer = reply_for(1, 3000ms);
    // A navigation that does commit is a page load, and ends what was owed.
    loaded = lumora_double_redirect(0, "https://lumora.localhost/go", page.c_str(), 1);
    (void)app.dispatch_wait([] {});
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_EQ(link, 1);
  EXPECT_EQ(redirected, 2) << "the redirect's hop was refused\n" << dump_log();
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(cancelled_completions, 3u) << "the start page and two cancelled navigations\n" << dump_log();
  EXPECT_EQ(loads_after_cancels, 1u) << "a cancelled navigation was taken for a page load";
  EXPECT_EQ(loads, (std::vector<std::string>{page, page}));
  EXPECT_NE(owed_answer.find(R"("value":"late")"), std::string::npos)
      << "the page's call lost its answer: " << owed_answer << "\n" << dump_log();
}

// An asynchronous command "hold" that says it runs, waits on a pool thread
// until released, and answers late.
shell::Command holding_command(std::atomic<bool>& held, std::atomic<bool>& release, std::atomic<bool>& finished) {
  return {"hold",
          [&](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
            held = true;
            wait_for([&] { return release.load(); });
            finished = true;
            return shell::Json("late");
          },
          true};
}

// "It isn't safe to use the WebView2 from another thread" (Threading model
// for WebView2 apps). A command running on a pool thread when its window
// closes: what carries its answer holds no reference to the webview, so
// dropping it there touches nothing of the engine's.
TEST(Win32Backend, AnOwedAnswerHoldsNoWebview) {
  std::atomic<bool> held{false}, release{false}, finished{false};
  int held_while_running = -9, held_at_end = -9;
  auto plan = base_plan();
  plan.exit_when_last_window_closed = false;
  plan.commands = {holding_command(held, release, finished)};
  plan.grants = {{"hold", "main", true, ""}};
  plan.setup = main_window_then(main_options(), [&](shell::App& app) {
    lumora_double_web_message(0, -1, "https://lumora.localhost/index.html",
                              call(1, "hold", "https://lumora.localhost").c_str(), 1);
    if (!wait_for([&] { return held.load(); })) ADD_FAILURE() << "the held command never ran";
    (void)app.window("main")->close();
    wait_for([&] { return app.window("main") == nullptr; });
    (void)app.dispatch_wait([] {});
    held_while_running = lumora_double_held_outside(0);
    release = true;
    wait_for([&] { return finished.load(); });
    std::this_thread::sleep_for(200ms);  // the pool thread lets go of the task
    (void)app.dispatch_wait([] {});
    held_at_end = lumora_double_held_outside(0);
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_EQ(held_while_running, 0) << "the owed answer keeps the closed window's webview";
  EXPECT_EQ(held_at_end, 0);
  EXPECT_TRUE(entries("wrong-thread").empty()) << dump_log();
  EXPECT_TRUE(entries("post-string wv0 ").empty()) << "an answer reached a closed window\n" << dump_log();
}

// "It isn't safe to use the WebView2 from another thread" (Threading model
// for WebView2 apps). A command running on a pool thread while the engine's
// browser process ends and the window's webview is made again: the answer
// reaches neither webview (its document is gone), and what carried it, let
// go there, held neither.
TEST(Win32Backend, AnAnswerOwedAcrossANewWebviewHoldsNeither) {
  std::atomic<bool> held{false}, release{false}, finished{false};
  int old_held = -9, new_held = -9;
  auto plan = base_plan();
  plan.commands = {holding_command(held, release, finished)};
  plan.grants = {{"hold", "main", true, ""}};
  plan.on_window_event = [](shell::App&, shell::Window& w, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::engine_failed) (void)w.load("index.html");
  };
  plan.setup = main_window_then(main_options(), [&](shell::App& app) {
    lumora_double_web_message(0, -1, "https://lumora.localhost/index.html",
                              call(1, "hold", "https://lumora.localhost").c_str(), 1);
    if (!wait_for([&] { return held.load(); })) ADD_FAILURE() << "the held command never ran";
    lumora_double_process_failed(0, browser_exited);
    if (!wait_for([] { return !entries("document wv1 ").empty(); }))
      ADD_FAILURE() << "no page in a new webview\n" << dump_log();
    release = true;
    wait_for([&] { return finished.load(); });
    std::this_thread::sleep_for(200ms);  // the pool thread lets go of the task
    (void)app.dispatch_wait([] {});
    old_held = lumora_double_held_outside(0);
    new_held = lumora_double_held_outside(1);
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_EQ(old_held, 0) << "the webview of the ended browser process is still held";
  EXPECT_EQ(new_held, 1) << "the window's own reference to its new webview";
  EXPECT_TRUE(entries("wrong-thread").empty()) << dump_log();
  EXPECT_TRUE(entries("post-string").empty()) << "an answer reached a page that was not its caller\n" << dump_log();
}

// Right after an update, the old copy's browser process (started with the
// old version's arguments) may still be ending on the profile folder, and
// "WebView creation fails with HRESULT_FROM_WIN32(ERROR_INVALID_STATE) if a
// running instance using the same user data folder exists, and the
// Environment objects have different EnvironmentOptions" (the double does).
// A window asks again, the engine's retry delay apart and each time from a
// new environment, up to three times; then it reports webview_failed. Each
// row is one window, made while the old process refuses that many webviews.
TEST(Win32Backend, AWebviewRefusedBesideAnEndingBrowserIsAskedForAgain) {
  struct Case {
    const char* label;
    int refusals;
    bool made;
  };
  const Case cases[] = {{"main", 1, true}, {"second", 3, true}, {"third", 4, false}};
  const char* earlier_args = "--an-earlier-version";
  lumora_double_earlier_browser_ending(earlier_args, cases[0].refusals);
  std::vector<std::pair<std::string, std::string>> outcomes;  // label, "ready" or the failure; event loop
  std::vector<size_t> asked(std::size(cases)), environments(std::size(cases));
  auto plan = base_plan();
  plan.exit_when_last_window_closed = false;
  plan.on_window_event = [&](shell::App&, shell::Window& w, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::webview_ready) outcomes.emplace_back(w.label(), "ready");
    if (e.kind == shell::WindowEvent::Kind::webview_failed) outcomes.emplace_back(w.label(), e.error);
  };
  plan.setup = [&](shell::App& app) -> shell::Status {
    auto w = app.create_window(main_options());
    if (!w) return shell::fail(w.error().message);
    return app.start_thread([&app, &cases, &outcomes, &asked, &environments, earlier_args] {
      const auto settled = [&](size_t n) {
        return wait_for([&] {
          size_t have = 0;
          (void)app.dispatch_wait([&] { have = outcomes.size(); });
          return have >= n;
        });
      };
      for (size_t i = 0; i < std::size(cases); ++i) {
        // The first window's asks began with the start.
        const size_t asked_before = i ? entries("create-controller").size() : 0;
        const size_t made_before = i ? entries("environment ").size() : 0;
        if (i > 0) {
          lumora_double_earlier_browser_ending(earlier_args, cases[i].refusals);
          auto options = main_options();
          options.label = cases[i].label;
          options.visible = false;  // wine takes seconds to destroy more shown windows
          (void)app.dispatch_wait([&] { (void)app.create_window(options); });
        }
        if (!settled(i + 1)) ADD_FAILURE() << cases[i].label << ": no webview and no failure\n" << dump_log();
        asked[i] = entries("create-controller").size() - asked_before;
        environments[i] = entries("environment ").size() - made_before;
      }
      app.exit(7);
    });
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  ASSERT_EQ(outcomes.size(), std::size(cases)) << dump_log();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcomes[i].first, c.label);
    if (c.made) EXPECT_EQ(outcomes[i].second, "ready");
    else EXPECT_NE(outcomes[i].second.find("the webview could not be made"), std::string::npos) << outcomes[i].second;
    const size_t tries = static_cast<size_t>(std::min(c.refusals + 1, 4));
    EXPECT_EQ(asked[i], tries) << dump_log();
    // The first window's first environment is the start's own.
    EXPECT_EQ(environments[i], tries - 1 + (i == 0 ? 1 : 0)) << "a new environment before each retry\n" << dump_log();
  }
}

// Right after an update, the old copy's browser process (started with other
// arguments) may still be ending: making the environment answers
// ERROR_INVALID_STATE for a while, and start-up waits instead of failing.
// After a browser process exit, a controller that cannot be made at once is
// asked for again from a new environment.
TEST(Win32Backend, AnEngineStillEndingIsWaitedFor) {
  lumora_double_environment_busy(2);
  std::vector<std::string> events;  // event loop
  auto plan = base_plan();
  plan.on_window_event = [&](shell::App&, shell::Window& w, shell::WindowEvent& e) {
    using K = shell::WindowEvent::Kind;
    if (e.kind == K::webview_ready) events.push_back("ready");
    if (e.kind == K::webview_failed) events.push_back("webview_failed: " + e.error);
    if (e.kind == K::engine_failed) {
      events.push_back("engine_failed");
      (void)w.load("index.html#again");
    }
  };
  plan.setup = main_window_then(main_options(), [&](shell::App& app) {
    lumora_double_fail_next_controllers(static_cast<long>(E_FAIL), 1);
    lumora_double_process_failed(0, browser_exited);
    if (!wait_for([] { return !entries("navigation wv1 ").empty(); }, 8000ms))
      ADD_FAILURE() << "no page in a new webview\n" << dump_log();
    (void)app.dispatch_wait([] {});
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_EQ(entries("environment-failed").size(), 2u) << dump_log();
  EXPECT_EQ(entries("environment ").size(), 4u) << "three at start, one more for the retried webview\n" << dump_log();
  EXPECT_EQ(entries("controller-failed").size(), 1u) << dump_log();
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "engine_failed"})) << dump_log();
}

// Focus is the window's while it is the active one, also once its webview
// holds the keyboard focus (MoveFocus takes that from the window itself),
// and goes when another window becomes active.
TEST(Win32Backend, FocusFollowsTheWindowNotTheKeyboard) {
  std::vector<std::string> focus;  // event loop
  std::vector<std::string> at_start, after_other;
  bool in_page = false;
  auto plan = base_plan();
  plan.on_window_event = [&](shell::App&, shell::Window&, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::focus_gained) focus.push_back("gained");
    if (e.kind == shell::WindowEvent::Kind::focus_lost) focus.push_back("lost");
  };
  plan.setup = main_window_then(main_options(), [&](shell::App& app) {
    HWND h = static_cast<HWND>(lumora_double_parent_window(0));
    if (!wait_for([] { return !entries("focus wv0").empty(); })) ADD_FAILURE() << "no focus for the page\n" << dump_log();
    const auto seen = [&] {
      std::vector<std::string> copy;
      (void)app.dispatch_wait([&] { copy = focus; });
      return copy;
    };
    (void)app.dispatch_wait([&] {
      HWND f = GetFocus();
      in_page = f && f != h && IsChild(h, f);
    });
    at_start = seen();
    HWND other = nullptr;
    (void)app.dispatch_wait([&] {
      other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      SetForegroundWindow(other);
    });
    wait_for([&] { return seen().size() > at_start.size(); });
    after_other = seen();
    (void)app.dispatch_wait([&] { SetForegroundWindow(h); });
    wait_for([&] { return seen().size() > after_other.size(); });
    (void)app.dispatch_wait([&] { DestroyWindow(other); });
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_TRUE(in_page) << "the webview holds the keyboard focus";
  EXPECT_EQ(at_start, std::vector<std::string>{"gained"}) << "handing the keyboard to the page lost the focus";
  EXPECT_EQ(after_other, (std::vector<std::string>{"gained", "lost"}));
  ASSERT_GE(focus.size(), 3u);
  EXPECT_EQ(focus[2], "gained");
}

// A profile folder that cannot be made: the engine keeps its profile in one
// fixed temporary folder for the run, emptied at the start of each (the
// runtime never removes a user data folder; one per run would pile up).
TEST(Win32Backend, AProfileThatCannotBeMadeUsesOneTemporaryFolder) {
  const std::string blocker = ring::temp_path("lumora-ring-not-a-folder");
  { std::ofstream(blocker) << "a file where the profile's parent should be"; }
  const std::string fallback = ring::temp_path("com.lumora.ring-fallback");
  CreateDirectoryA(fallback.c_str(), nullptr);
  const std::string stale = fallback + "\\last-run.txt";
  { std::ofstream(stale) << "left by the last run"; }
  bool persistent = true;
  auto plan = base_plan();
  plan.engine.profile_data_dir = blocker + "\\profile";
  plan.setup = main_window_then(main_options(), [&](shell::App& app) { persistent = app.profile_persistent(); });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_FALSE(persistent);
  auto made = entries("environment ");
  ASSERT_EQ(made.size(), 1u) << dump_log();
  EXPECT_NE(made[0].find("user-data=" + fallback + " "), std::string::npos) << made[0];
  EXPECT_EQ(GetFileAttributesA(stale.c_str()), INVALID_FILE_ATTRIBUTES) << "the last run's profile was kept";
  std::remove(blocker.c_str());
}

// A run that had its own profile removes the temporary one an earlier run
// fell back to: the runtime never does.
TEST(Win32Backend, ARunWithItsOwnProfileRemovesAnEarlierTemporaryOne) {
  // An identifier of its own: other cases' starts empty the ring's folder.
  const std::string fallback = ring::temp_path("com.lumora.ring-own-profile-fallback");
  CreateDirectoryA(fallback.c_str(), nullptr);
  { std::ofstream(fallback + "\\last-run.txt") << "left by a run without a profile folder"; }
  bool persistent = false;
  auto plan = base_plan();
  plan.identity.identifier = "com.lumora.ring-own-profile";
  plan.setup = main_window_then(main_options(), [&](shell::App& app) { persistent = app.profile_persistent(); });
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_TRUE(persistent);
  auto made = entries("environment ");
  ASSERT_EQ(made.size(), 1u) << dump_log();
  EXPECT_EQ(made[0].find("user-data=" + fallback + " "), std::string::npos) << made[0];
  EXPECT_EQ(GetFileAttributesA(fallback.c_str()), INVALID_FILE_ATTRIBUTES) << "the temporary profile was left behind";
}

// The temporary profile's name is predictable: whatever sits in it, or in its
// place, is never followed out of it. A folder of the user's that a link
// points at keeps its files.
struct PlantedLink {
  PlantedLink() {
    ring::temp_remove(keep);
    CreateDirectoryA(ring::temp_path(keep.c_str()).c_str(), nullptr);
    std::ofstream(ring::temp_path(keep.c_str()) + "\\keep.txt") << "the user's";
  }
  ~PlantedLink() { ring::temp_remove(keep); }
  // What the linked folder holds now.
  std::vector<std::string> kept() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((ring::temp_path(keep.c_str()) + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..") names.push_back(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return names;
  }
  const std::string keep = "lumora-ring-users-folder";
};

bool is_reparse_point(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The user-data folder the engine was given.
std::string user_data_of(const std::string& made) {
  const auto at = made.find("user-data=");
  if (at == std::string::npos) return {};
  const auto from = at + 10;
  return made.substr(from, made.find(' ', from) - from);
}

TEST(Win32Backend, TheTemporaryProfileIsEmptiedWithoutFollowingALinkInIt) {
  PlantedLink planted;
  const std::string name = "com.lumora.ring-planted-fallback";
  ring::temp_remove(name);
  const std::string fallback = ring::temp_path(name.c_str());
  CreateDirectoryA(fallback.c_str(), nullptr);
  { std::ofstream(fallback + "\\last-run.txt") << "left by the last run"; }
  CreateDirectoryA((fallback + "\\Default").c_str(), nullptr);
  { std::ofstream(fallback + "\\Default\\Cookies") << "left by the last run"; }
  ASSERT_TRUE(ring::temp_link(name + "/documents", "../" + planted.keep));
  ASSERT_TRUE(is_reparse_point(fallback + "\\documents")) << "wine shows the link as a plain folder";
  ASSERT_EQ(GetFileAttributesA((fallback + "\\documents\\keep.txt").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

  const std::string blocker = ring::temp_path("lumora-ring-planted-not-a-folder");
  { std::ofstream(blocker) << "a file where the profile's parent should be"; }
  auto plan = base_plan();
  plan.identity.identifier = "com.lumora.ring-planted";
  plan.engine.profile_data_dir = blocker + "\\profile";
  plan.setup = main_window_then(main_options(), [](shell::App&) {});
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  std::remove(blocker.c_str());

  EXPECT_EQ(planted.kept(), std::vector<std::string>{"keep.txt"}) << "the walk followed the link";
  EXPECT_EQ(read_file(ring::temp_path(planted.keep.c_str()) + "\\keep.txt"), "the user's");
  EXPECT_EQ(GetFileAttributesA((fallback + "\\last-run.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA((fallback + "\\Default").c_str()), INVALID_FILE_ATTRIBUTES);
  auto made = entries("environment ");
  ASSERT_EQ(made.size(), 1u) << dump_log();
  EXPECT_EQ(user_data_of(made[0]), fallback);
  ring::temp_remove(name);
}

// The folder itself a link: not used as it is. The link goes and a real
// folder takes its place; where the link will not go (wine cannot remove a
// Unix link to a folder), a real folder of another name is used instead.
TEST(Win32Backend, ATemporaryProfileThatIsALinkIsNotUsed) {
  PlantedLink planted;
  const std::string name = "com.lumora.ring-linked-fallback";
  ring::temp_remove(name);
  ASSERT_TRUE(ring::temp_link(name, planted.keep));
  ASSERT_TRUE(is_reparse_point(ring::temp_path(name.c_str())));

  const std::string blocker = ring::temp_path("lumora-ring-linked-not-a-folder");
  { std::ofstream(blocker) << "a file where the profile's parent should be"; }
  auto plan = base_plan();
  plan.identity.identifier = "com.lumora.ring-linked";
  plan.engine.profile_data_dir = blocker + "\\profile";
  plan.setup = main_window_then(main_options(), [](shell::App&) {});
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  std::remove(blocker.c_str());

  EXPECT_EQ(planted.kept(), std::vector<std::string>{"keep.txt"});
  auto made = entries("environment ");
  ASSERT_EQ(made.size(), 1u) << dump_log();
  const std::string used = user_data_of(made[0]);
  const DWORD attributes = GetFileAttributesA(used.c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << used;
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << used;
  EXPECT_FALSE(attributes & FILE_ATTRIBUTE_REPARSE_POINT) << used << " is the planted link";
  ring::temp_remove(name);
  if (used != ring::temp_path(name.c_str())) RemoveDirectoryA(used.c_str());
}

// Once the shell runs, a library named without a folder comes from the
// program's folder or System32 only: a copy in the current folder or on PATH
// is never taken, and the engine's loader is the one beside the program,
// whatever WebView2Loader.dll the current folder holds.
TEST(Win32Backend, LibrariesLoadOnlyFromTheProgramsFolderAndSystem32) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string program_dir = std::string(self, n).substr(0, std::string(self, n).find_last_of("\\/"));
  const std::string here = ring::temp_path("lumora-ring-dll-here"), on_path = ring::temp_path("lumora-ring-dll-path");
  CreateDirectoryA(here.c_str(), nullptr);
  CreateDirectoryA(on_path.c_str(), nullptr);
  // A tiny DLL of no use to the engine (it has no environment to make).
  const std::string probe = "Z:" LUMORA_PROBE_DLL;
  const std::string copies[] = {program_dir + "\\lumora-probe-app.dll", here + "\\lumora-probe-here.dll",
                                on_path + "\\lumora-probe-path.dll", here + "\\WebView2Loader.dll",
                                on_path + "\\WebView2Loader.dll"};
  for (const auto& copy : copies) ASSERT_TRUE(CopyFileA(probe.c_str(), copy.c_str(), FALSE)) << copy;
  char old_dir[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, old_dir);
  ASSERT_TRUE(SetCurrentDirectoryA(here.c_str()));
  const char* old_path = std::getenv("PATH");
  SetEnvironmentVariableA("PATH", (on_path + ";" + (old_path ? old_path : "")).c_str());

  const std::pair<const char*, bool> cases[] = {
      {"lumora-probe-app.dll", true}, {"lumora-probe-here.dll", false}, {"lumora-probe-path.dll", false}};
  std::vector<std::pair<std::string, bool>> loaded;
  std::string loader;
  auto plan = base_plan();
  plan.setup = main_window_then(main_options(), [&](shell::App&) {
    for (const auto& [name, expected] : cases) {
      HMODULE module = LoadLibraryA(name);
      loaded.emplace_back(name, module != nullptr);
      if (module) FreeLibrary(module);
    }
    char file[MAX_PATH] = "";
    if (HMODULE module = GetModuleHandleA("WebView2Loader.dll")) GetModuleFileNameA(module, file, MAX_PATH);
    loader = file;
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  SetCurrentDirectoryA(old_dir);
  for (const auto& copy : copies) DeleteFileA(copy.c_str());
  RemoveDirectoryA(here.c_str());
  RemoveDirectoryA(on_path.c_str());

  ASSERT_EQ(loaded.size(), std::size(cases));
  for (std::size_t i = 0; i < loaded.size(); ++i)
    EXPECT_EQ(loaded[i].second, cases[i].second) << loaded[i].first << (cases[i].second ? " did not load" : " loaded");
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(c == '/' ? '\\' : std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_EQ(lower(loader), lower(program_dir + "\\WebView2Loader.dll"));
}

TEST(Win32Backend, EvalAndDispatchFromOtherThreads) {
  std::atomic<int> dispatched_on_loop{0}, dispatched{0};
  auto plan = base_plan();
  plan.setup = [&](shell::App& app) -> shell::Status {
    auto w = app.create_window(main_options());
    if (!w) return shell::fail(w.error().message);
    // Asked before the webview exists: queued and run in order when it is ready.
    auto started = app.start_thread([&app, &dispatched, &dispatched_on_loop] {
      auto window = app.window("main");
      std::vector<std::thread> workers;
      for (int t = 0; t < 2; ++t)
        workers.emplace_back([&, t] {
          for (int i = 0; i < 5; ++i) {
            (void)window->eval("step(" + std::to_string(t) + "," + std::to_string(i) + ")");
            app.dispatch([&] {
              ++dispatched;
              if (app.on_loop_thread()) ++dispatched_on_loop;
            });
          }
        });
      for (auto& w2 : workers) w2.join();
      wait_for([] { return entries("execute wv0 step").size() == 10; });
      auto url = window->url();
      if (!url || *url != "https://lumora.localhost/index.html") ADD_FAILURE() << "url() from a worker: " << (url ? *url : url.error().message);
      app.exit(7);
    });
    if (!started) return shell::fail(started.error().message);
    return {};
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  auto steps = entries("execute wv0 step");
  ASSERT_EQ(steps.size(), 10u) << dump_log();
  // Each thread's scripts keep their order.
  for (int t = 0; t < 2; ++t) {
    int last = -1;
    for (auto& s : steps)
      if (s.find("step(" + std::to_string(t) + ",") != std::string::npos) {
        int i = s[s.size() - 2] - '0';
        EXPECT_GT(i, last) << s;
        last = i;
      }
  }
  EXPECT_EQ(dispatched, 10);
  EXPECT_EQ(dispatched_on_loop, 10);
}

// Window operations as the window lifecycle uses them, from a worker thread:
// each is carried to the loop and the geometry read back reflects it.
TEST(Win32Backend, WindowOperationsFromAWorker) {
  std::vector<std::string> problems;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  };
  std::vector<shell::WindowEvent::Kind> events;
  auto plan = base_plan();
  plan.on_window_event = [&](shell::App&, shell::Window&, shell::WindowEvent& e) { events.push_back(e.kind); };
  auto options = main_options();
  options.position = shell::Point{100, 80};
  plan.setup = main_window_then(options, [&](shell::App& app) {
    auto w = app.window("main");
    auto g = w->geometry();
    expect(g && g->inner_size == shell::Size{640, 480} && g->position == shell::Point{100, 80} && g->visible &&
               g->decorations && g->outer_size.width >= 640 && g->outer_size.height > 480,
           "as made");
    expect(w->set_inner_size({700, 500}) && w->set_position({150, 120}), "set");
    g = w->geometry();
    expect(g && g->inner_size == shell::Size{700, 500} && g->position == shell::Point{150, 120}, "size and place");
    expect(wait_for([] { return !entries("bounds wv0 0,0 700x500").empty(); }), "the webview follows the size");
    expect(w->hide() && w->is_visible() && !*w->is_visible(), "hidden");
    expect(w->show() && w->is_visible() && *w->is_visible(), "shown");
    expect(w->set_maximized(true) && (g = w->geometry()) && g->maximized, "maximized");
    expect(w->set_maximized(false) && (g = w->geometry()) && !g->maximized && g->inner_size == shell::Size{700, 500},
           "restored");
    expect(w->set_fullscreen(true) && (g = w->geometry()) && g->fullscreen, "full screen");
    expect(w->set_fullscreen(false) && (g = w->geometry()) && !g->fullscreen && g->decorations &&
               g->inner_size == shell::Size{700, 500} && g->position == shell::Point{150, 120},
           "back from full screen");
    expect(w->set_decorations(false) && (g = w->geometry()) && !g->decorations, "no frame");
    expect(w->set_decorations(true) && (g = w->geometry()) && g->decorations, "frame again");
    // Closing asks the window (close_requested may keep it): it goes a moment later.
    expect(w->close() && wait_for([&] { return !app.window("main"); }), "closed");
    expect(!w->show(), "a closed window refuses");
  });
  plan.exit_when_last_window_closed = false;
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  EXPECT_TRUE(problems.empty()) << [&] {
    std::string all;
    for (auto& p : problems) all += p + "; ";
    return all;
  }();
  EXPECT_NE(std::find(events.begin(), events.end(), shell::WindowEvent::Kind::resized), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), shell::WindowEvent::Kind::state_changed), events.end());
  EXPECT_EQ(events.back(), shell::WindowEvent::Kind::destroyed);
}

// The tray icon's callback messages as the notification area sends them
// with NOTIFYICON_VERSION_4. Microsoft's NOTIFYICONDATAW reference:
// "LOWORD(lParam) contains notification events ... HIWORD(lParam) contains
// the icon ID"; "GET_X_LPARAM(wParam) returns the X anchor coordinate for
// notification events NIN_POPUPOPEN, NIN_SELECT, NIN_KEYSELECT, and all mouse
// messages"; Shell_NotifyIcon's: the keyboard's shortcut menu comes as "a
// WM_CONTEXTMENU message", selection as NIN_SELECT (mouse) or NIN_KEYSELECT
// (SPACEBAR or ENTER). A mouse click sends its button messages first, then
// the selection or the menu request. Each gesture acts once, a menu opens
// where the message says, and the item chosen there reaches the menu handler.
TEST(Win32Backend, TrayClicksReachTheProgram) {
  struct Gesture {
    const char* what;
    std::vector<UINT> events;  // in the order the shell sends them
    UINT icon;
    POINT anchor;
    int activations;
    const char* choose;  // the menu item picked, or nullptr when no menu is wanted
  };
  const std::vector<Gesture> gestures = {
      {"left click", {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT}, 1, {120, 200}, 1, nullptr},
      // Button and pointer messages alone: the selection or menu request decides.
      {"button and pointer messages", {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_MOUSEMOVE, WM_RBUTTONUP},
       1, {120, 200}, 0, nullptr},
      {"Space or Enter on the icon", {NIN_KEYSELECT}, 1, {140, 420}, 1, nullptr},
      {"another icon's click", {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT}, 2, {120, 200}, 0, nullptr},
      {"another icon's right click", {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}, 2, {220, 300}, 0, nullptr},
      {"right click", {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}, 1, {220, 300}, 0, "open"},
      {"menu key", {WM_CONTEXTMENU}, 1, {400, 420}, 0, "quit"},
  };
  struct Seen {
    int activations = 0;
    int menus = 0;
    RECT first_menu{};  // where the gesture's first menu opened
  };
  std::vector<Seen> seen(gestures.size());
  std::atomic<int> activated{0};
  std::vector<std::string> chosen;
  auto plan = base_plan();
  plan.exit_when_last_window_closed = false;
  plan.setup = [&](shell::App& app) -> shell::Status {
    using E = shell::MenuEntry;
    if (auto s = app.create_menu({{E::Kind::item, "open", "Open Lumora"}, {E::Kind::separator, "", ""},
                                  {E::Kind::item, "quit", "Quit Lumora"}},
                                 [&](const std::string& id) { chosen.push_back(id); });
        !s)
      return s;
    auto tray = app.create_tray({"Lumora", [&] { ++activated; }});
    if (!tray) return shell::fail(tray.error().message);
    app.manage(*tray);
    return app.start_thread([&] {
      HWND tray_window = FindWindowW(L"LumoraTray", nullptr);
      if (!tray_window) ADD_FAILURE() << "no tray window";
      const UINT callback = WM_APP + 2;
      // The pointer rests away from every anchor: a menu placed by it shows.
      SetCursorPos(40, 40);
      auto closed = [](HWND popup) { return !IsWindow(popup) || !IsWindowVisible(popup); };
      for (size_t i = 0; i < gestures.size(); ++i) {
        const Gesture& g = gestures[i];
        const int before = activated;
        // Sent one after another, each once the last was handled: a menu
        // that the one before opened has closed when the next arrives.
        for (UINT event : g.events) {
          std::atomic<bool> handled{false};
          std::thread shell_side([&] {
            SendMessageW(tray_window, callback, MAKEWPARAM(g.anchor.x, g.anchor.y), MAKELPARAM(event, g.icon));
            handled = true;
          });
          HWND popup = nullptr;
          (void)wait_for([&] {
            return handled || ((popup = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(popup));
          });
          if (!handled && popup) {
            // Every menu is counted; the gesture's first gets the choice, any other is dismissed.
            if (++seen[i].menus == 1 && g.choose) {
              GetWindowRect(popup, &seen[i].first_menu);
              PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
              if (std::string(g.choose) == "quit") PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
              PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
            } else {
              PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
            }
            (void)wait_for([&] { return closed(popup); });
          }
          shell_side.join();
        }
        (void)app.dispatch_wait([] {});
        seen[i].activations = activated - before;
      }
      app.exit(7);
    });
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  std::vector<std::string> wanted_choices;
  for (size_t i = 0; i < gestures.size(); ++i) {
    const Gesture& g = gestures[i];
    SCOPED_TRACE(g.what);
    EXPECT_EQ(seen[i].activations, g.activations);
    EXPECT_EQ(seen[i].menus, g.choose ? 1 : 0);
    if (g.choose) wanted_choices.push_back(g.choose);
    if (g.choose && seen[i].menus > 0) {
      // Bottom-aligned at the anchor, the left edge on it.
      const RECT& r = seen[i].first_menu;
      EXPECT_LE(std::abs(r.left - g.anchor.x), 4) << r.left << "," << r.bottom;
      EXPECT_LE(std::abs(r.bottom - g.anchor.y), 4) << r.left << "," << r.bottom;
    }
  }
  EXPECT_EQ(chosen, wanted_choices);
}

// A window made as the mini player is (frameless, fixed, on top, out of the
// taskbar, see-through, with a tinted backdrop), seen from outside: its
// styles, class shadow, size, focus, the webview's background, and what shows
// behind a see-through page. Wine composes nothing (DwmIsCompositionEnabled
// says so, while DwmSetWindowAttribute accepts any attribute), so the
// backdrop falls back to the tint painted opaque, never black.
TEST(Win32Backend, FramelessOnTopWindowWithABackdrop) {
  shell::WindowOptions mini;
  mini.label = "mini";
  mini.url = "index.html";
  mini.title = "Lumora · mini player";
  mini.inner_size = {380, 116};
  mini.resizable = mini.minimizable = mini.maximizable = mini.decorations = false;
  mini.shadow = mini.always_on_top = mini.skip_taskbar = mini.transparent = true;
  mini.background = {0, 0, 0, 0};
  mini.backdrop = shell::Rgba{18, 14, 24, 120};

  LONG_PTR style = 0, ex = 0;
  ULONG_PTR class_style = 0, decorated_class_style = 0;
  RECT client{};
  UINT dpi = 0;
  bool visible = false, in_front = false, focused = false, composed = true, drag_ignored = false;
  bool drag_started = false, drag_ended = false;
  RECT dragged{};
  COLORREF behind_page = CLR_INVALID;
  RECT before{}, after{};
  auto plan = base_plan();
  plan.exit_when_last_window_closed = false;
  plan.setup = [&](shell::App& app) -> shell::Status {
    auto w = app.create_window(mini);
    if (!w) return shell::fail(w.error().message);
    return app.start_thread([&app, &style, &ex, &class_style, &decorated_class_style, &client, &dpi, &visible,
                             &in_front, &focused, &composed, &drag_ignored, &behind_page, &before, &after,
                             &drag_started, &drag_ended, &dragged] {
      if (!wait_for([] { return lumora_double_webview_count() == 1 && !entries("navigation wv0").empty(); })) {
        ADD_FAILURE() << "the webview never navigated\n" << dump_log();
        app.exit(7);
        return;
      }
      HWND h = static_cast<HWND>(lumora_double_parent_window(0));
      style = GetWindowLongPtrW(h, GWL_STYLE);
      ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
      class_style = GetClassLongPtrW(h, GCL_STYLE);
      GetClientRect(h, &client);
      dpi = GetDpiForWindow(h);
      visible = IsWindowVisible(h);
      in_front = GetForegroundWindow() == h;
      BOOL on = TRUE;
      composed = SUCCEEDED(DwmIsCompositionEnabled(&on)) && on;
      (void)app.dispatch_wait([&] {
        HWND f = GetFocus();
        focused = f == h || IsChild(h, f);
        RedrawWindow(h, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_UPDATENOW);
      });
      HDC dc = GetDC(h);
      behind_page = GetPixel(dc, client.right / 2, client.bottom / 2);
      ReleaseDC(h, dc);

      // The primary button is up: a drag region's press has ended, nothing moves.
      GetWindowRect(h, &before);
      (void)app.window("mini")->start_drag();
      (void)app.dispatch_wait([] {});
      GUITHREADINFO gui{};
      gui.cbSize = sizeof gui;
      GetGUIThreadInfo(GetWindowThreadProcessId(h, nullptr), &gui);
      GetWindowRect(h, &after);
      drag_ignored = !(gui.flags & GUI_INMOVESIZE) && !(GetAsyncKeyState(VK_LBUTTON) & 0x8000);

      // Pressed on the page and still down: the window follows the pointer
      // until the button comes up.
      const POINT grab{(before.left + before.right) / 2, (before.top + before.bottom) / 2};
      auto mouse = [](DWORD flags, POINT at) {
        INPUT in{};
        in.type = INPUT_MOUSE;
        in.mi.dx = MulDiv(at.x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
        in.mi.dy = MulDiv(at.y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
        in.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
        SendInput(1, &in, sizeof in);
      };
      mouse(0, grab);
      mouse(MOUSEEVENTF_LEFTDOWN, grab);
      (void)wait_for([] { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }, 2000ms);
      (void)app.window("mini")->start_drag();
      const DWORD ui = GetWindowThreadProcessId(h, nullptr);
      auto moving = [ui] {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return GetGUIThreadInfo(ui, &info) && (info.flags & GUI_INMOVESIZE);
      };
      drag_started = wait_for(moving, 3000ms);
      mouse(0, {grab.x + 20, grab.y + 15});
      mouse(0, {grab.x + 40, grab.y + 30});
      (void)wait_for(
          [&] {
            RECT r{};
            GetWindowRect(h, &r);
            return r.left == before.left + 40;
          },
          3000ms);
      mouse(MOUSEEVENTF_LEFTUP, {grab.x + 40, grab.y + 30});
      drag_ended = wait_for([&] { return !moving(); }, 3000ms);
      GetWindowRect(h, &dragged);

      // A decorated window has the system's frame shadow, not the class one.
      // Its HWND is known once the engine has made its controller.
      (void)app.dispatch_wait([&] {
        if (!app.create_window(main_options())) ADD_FAILURE() << "no decorated window";
      });
      HWND decorated = nullptr;
      if (wait_for([&] { return (decorated = static_cast<HWND>(lumora_double_parent_window(1))) != nullptr; }))
        decorated_class_style = GetClassLongPtrW(decorated, GCL_STYLE);
      app.exit(7);
    });
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU), 0)
      << std::hex << style;
  EXPECT_TRUE(style & WS_POPUP) << std::hex << style;
  EXPECT_EQ(ex & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_APPWINDOW), WS_EX_TOPMOST | WS_EX_TOOLWINDOW)
      << std::hex << ex;
  EXPECT_TRUE(class_style & CS_DROPSHADOW) << "a frameless window's shadow";
  EXPECT_TRUE(decorated_class_style & CS_HREDRAW) << "the decorated window's class was not read";
  EXPECT_FALSE(decorated_class_style & CS_DROPSHADOW) << "made: " << decorated_class_style;
  ASSERT_GT(dpi, 0u);
  EXPECT_EQ(client.right - client.left, MulDiv(380, dpi, 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(116, dpi, 96));
  EXPECT_TRUE(visible);
  EXPECT_TRUE(in_front);
  EXPECT_TRUE(focused);
  EXPECT_EQ(entries("background wv0"), std::vector<std::string>{"background wv0 0,0,0,0"});
  EXPECT_TRUE(ring::has_entry("setting wv0 IsNonClientRegionSupportEnabled=1")) << "the page's drag regions move it";
  // Glass is painted black for the compositor; without one, the tint.
  EXPECT_FALSE(composed) << "this desktop composes windows: the backdrop's fallback is not what runs here";
  EXPECT_EQ(behind_page, composed ? RGB(0, 0, 0) : RGB(18, 14, 24)) << std::hex << behind_page;
  EXPECT_TRUE(drag_ignored);
  EXPECT_TRUE(EqualRect(&before, &after))
      << before.left << "," << before.top << " -> " << after.left << "," << after.top;
  EXPECT_TRUE(drag_started) << "no move loop while the button was down";
  EXPECT_TRUE(drag_ended) << "the move loop outlived the button";
  EXPECT_EQ(dragged.left - before.left, 40);
  EXPECT_EQ(dragged.top - before.top, 30);
}

// Explorer restarting forgets every icon and broadcasts "TaskbarCreated": the
// icon comes back. Observed in wine's own notification area (explorer.exe):
// NIM_MODIFY of our icon succeeds only while it holds an icon with our window
// and id.
TEST(Win32Backend, TrayIconReturnsWhenTheTaskbarIsRecreated) {
  bool had_icon = false, forgotten = false, back = false, taskbar = false;
  auto plan = base_plan();
  plan.exit_when_last_window_closed = false;
  plan.setup = [&](shell::App& app) -> shell::Status {
    using E = shell::MenuEntry;
    if (auto s = app.create_menu({{E::Kind::item, "quit", "Quit Lumora"}}, [](const std::string&) {}); !s) return s;
    auto tray = app.create_tray({"Lumora", [] {}});
    if (!tray) return shell::fail(tray.error().message);
    app.manage(*tray);
    return app.start_thread([&] {
      HWND tray_window = ring::window_of(GetCurrentProcessId(), L"LumoraTray");
      NOTIFYICONDATAW icon{};
      icon.cbSize = sizeof icon;
      icon.hWnd = tray_window;
      icon.uID = 1;
      icon.uFlags = NIF_TIP;
      wcscpy(icon.szTip, L"Lumora");
      auto present = [&] { return Shell_NotifyIconW(NIM_MODIFY, &icon) != FALSE; };
      taskbar = FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
      had_icon = tray_window && present();
      // What a restarted Explorer has: no icon of ours.
      forgotten = Shell_NotifyIconW(NIM_DELETE, &icon) && !present();
      // Explorer tells every top-level window, as it does when it starts.
      SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
      back = wait_for(present, 5000ms);
      (void)app.dispatch_wait([] {});
      app.exit(7);
    });
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  ASSERT_TRUE(taskbar) << "wine's explorer.exe holds no notification area here";
  EXPECT_TRUE(had_icon) << "the icon was never added";
  EXPECT_TRUE(forgotten) << "the notification area kept the icon";
  EXPECT_TRUE(back) << "TaskbarCreated did not add the icon again";
}

// Logging off: Windows asks, then tells; Lumora ends as its quit does, and the
// window state is on disk before WM_ENDSESSION returns (the process may be
// ended right after).
TEST(Win32Backend, SessionEndSavesAndQuits) {
  const std::string state = ring::temp_path("lumora-ring-state.json");
  std::remove(state.c_str());
  LRESULT may_end = 0;
  std::string saved_at_return;
  auto plan = base_plan();
  plan.exit_when_last_window_closed = false;
  plan.remember_windows = true;
  plan.window_state_path = state;
  plan.setup = main_window_then(main_options(), [&](shell::App&) {
    HWND h = static_cast<HWND>(lumora_double_parent_window(0));
    may_end = SendMessageW(h, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    SendMessageW(h, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    saved_at_return = read_file(state);
  });
  // Ended by the session, with 0, before the test's own exit(7).
  EXPECT_EQ(run_plan(std::move(plan)), 0);
  EXPECT_EQ(may_end, TRUE);
  EXPECT_NE(saved_at_return.find("\"main\""), std::string::npos) << saved_at_return;
  EXPECT_NE(saved_at_return.find("\"width\": 640"), std::string::npos) << saved_at_return;
}

// The mini player's material by the system's build. The accent policy's
// acrylic lags behind a moved window on Windows 10 and on Windows 11 before
// build 22621, so it is never asked for; from 22621 on the documented system
// backdrop comes first. Each row: the build, what the system accepts, the
// requests made in order, and the material that results.
TEST(Win32Backend, BackdropMaterialFollowsTheSystemBuild) {
  using shell::win32::Backdrop;
  struct Row {
    unsigned long build;
    bool accepts_system, accepts_blur;
    std::vector<std::string> asked;
    Backdrop result;
  };
  const std::vector<Row> rows = {
      {17763, true, true, {"accent 3"}, Backdrop::accent},  // Windows 10 1809
      {19045, true, true, {"accent 3"}, Backdrop::accent},  // Windows 10 22H2
      {19045, false, false, {"accent 3"}, Backdrop::tint},
      {22000, true, true, {"accent 3"}, Backdrop::accent},  // Windows 11 21H2
      {22000, false, false, {"accent 3"}, Backdrop::tint},
      {22621, true, true, {"system"}, Backdrop::system},  // Windows 11 22H2
      {22621, false, true, {"system", "accent 3"}, Backdrop::accent},
      {26100, true, false, {"system"}, Backdrop::system},  // Windows 11 24H2
      {26100, false, false, {"system", "accent 3"}, Backdrop::tint},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("build " + std::to_string(row.build) + (row.accepts_system ? ", system backdrop accepted" : "") +
                 (row.accepts_blur ? ", blur accepted" : ""));
    std::vector<std::string> asked;
    const Backdrop got = shell::win32::choose_backdrop(
        row.build, {[&] {
                      asked.push_back("system");
                      return row.accepts_system;
                    },
                    [&](int state) {
                      asked.push_back("accent " + std::to_string(state));
                      // Acrylic would always be taken: only the choice keeps it out.
                      return state == shell::win32::accent_enable_acrylicblurbehind || row.accepts_blur;
                    }});
    auto name = [](Backdrop b) {
      return b == Backdrop::system ? "system" : b == Backdrop::accent ? "accent" : "tint";
    };
    EXPECT_EQ(asked, row.asked);
    EXPECT_STREQ(name(got), name(row.result));
  }
}

// A frameless window made without a position opens centred on the primary
// monitor's work area: CW_USEDEFAULT alone puts a popup window at its corner.
// One larger than the work area keeps its top-left corner there, so its top
// edge (a frameless page's drag region) stays on screen.
TEST(Win32Backend, FramelessWindowWithoutAPositionOpensCentred) {
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  const int room_x = work.right - work.left, room_y = work.bottom - work.top;
  struct Row {
    const char* what;
    shell::Size inner;
    bool centred;  // otherwise at the work area's top-left corner
    RECT placed{};
  };
  std::vector<Row> rows = {
      {"smaller than the work area", {320, 200}, true},
      {"larger than the work area", {room_x + 300, room_y + 200}, false},
  };
  shell::WindowOptions frameless = main_options();
  frameless.decorations = false;
  frameless.inner_size = rows[0].inner;
  auto plan = base_plan();
  plan.setup = main_window_then(frameless, [&](shell::App& app) {
    GetWindowRect(static_cast<HWND>(lumora_double_parent_window(0)), &rows[0].placed);
    for (size_t i = 1; i < rows.size(); ++i) {
      shell::WindowOptions another = frameless;
      another.label = "frameless-" + std::to_string(i);
      another.inner_size = rows[i].inner;
      (void)app.dispatch_wait([&] {
        if (!app.create_window(another)) ADD_FAILURE() << "no window " << another.label;
      });
      // The window is known by its webview's parent once the engine has made the controller.
      const int webview = static_cast<int>(i);
      HWND h = nullptr;
      if (!wait_for([&] { return (h = static_cast<HWND>(lumora_double_parent_window(webview))) != nullptr; }))
        ADD_FAILURE() << "no webview for " << another.label << "\n" << dump_log();
      (void)app.dispatch_wait([&] { GetWindowRect(h, &rows[i].placed); });
    }
  });
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ": " + std::to_string(row.placed.left) + "," + std::to_string(row.placed.top) +
                 "-" + std::to_string(row.placed.right) + "," + std::to_string(row.placed.bottom) + " in " +
                 std::to_string(work.left) + "," + std::to_string(work.top) + "-" + std::to_string(work.right) + "," +
                 std::to_string(work.bottom));
    ASSERT_GE(row.placed.right - row.placed.left, row.inner.width) << "the window was not made at its size";
    if (row.centred) {
      // Centred to the pixel: an odd leftover may fall on either side.
      EXPECT_LE(std::abs((row.placed.left - work.left) - (work.right - row.placed.right)), 1);
      EXPECT_LE(std::abs((row.placed.top - work.top) - (work.bottom - row.placed.bottom)), 1);
    } else {
      EXPECT_EQ(row.placed.left, work.left);
      EXPECT_EQ(row.placed.top, work.top);
    }
  }
}

// "When set to drag, these regions will be treated like the window's title
// bar" (ICoreWebView2Settings9::put_IsNonClientRegionSupportEnabled): in a
// frameless window on a runtime that has the setting, the page's marked drag
// regions get the engine's `app-region` style, and the system drags the
// window by them. On an older runtime, and in a framed window, neither is
// asked for: a press there asks start_drag, as before. Each row is one
// window of the run, made in turn.
TEST(Win32Backend, DragRegionsAreTheCaptionWhereTheRuntimeHasTheSetting) {
  struct Row {
    const char* name;
    bool decorations;
    int newest_settings;  // the runtime's newest ICoreWebView2SettingsN
    bool captions;
  };
  const std::vector<Row> rows = {
      {"frameless, current runtime", false, 9, true},
      {"frameless, runtime before ICoreWebView2Settings9", false, 8, false},
      {"framed, current runtime", true, 9, false},
  };
  std::vector<bool> made(rows.size(), false);
  bool zoomed = true, iconic = true;
  auto plan = base_plan();
  plan.exit_when_last_window_closed = false;
  plan.setup = [&](shell::App& app) -> shell::Status {
    return app.start_thread([&] {
      for (size_t i = 0; i < rows.size(); ++i) {
        lumora_double_settings_newest(rows[i].newest_settings);
        shell::WindowOptions o = main_options();
        o.label = "w" + std::to_string(i);
        o.init_script.clear();
        o.decorations = rows[i].decorations;
        o.maximizable = o.minimizable = false;
        (void)app.dispatch_wait([&] { (void)app.create_window(o); });
        const std::string tag = "document wv" + std::to_string(i) + " ";
        made[i] = wait_for([&] { return !entries(tag).empty(); });
      }
      // "the system menu shows upon right click, and a double click will
      // trigger maximizing/restoration of the window size" (the same
      // reference): a window that is neither maximizable nor minimizable
      // stays as it is, however the system is asked.
      HWND h = static_cast<HWND>(lumora_double_parent_window(0));
      (void)app.dispatch_wait([&] {
        SendMessageW(h, WM_NCLBUTTONDBLCLK, HTCAPTION, 0);
        SendMessageW(h, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
        zoomed = IsZoomed(h) != FALSE;
        SendMessageW(h, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        iconic = IsIconic(h) != FALSE;
      });
      app.exit(7);
    });
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  EXPECT_FALSE(zoomed) << "maximized by the system's command";
  EXPECT_FALSE(iconic) << "minimized by the system's command";
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(made[i]) << dump_log();
    const std::string wv = "wv" + std::to_string(i);
    size_t styles = 0;
    for (auto& e : entries("add-script " + wv + " "))
      if (e.find("app-region: drag") != std::string::npos) ++styles;
    EXPECT_EQ(styles, rows[i].captions ? 1u : 0u) << dump_log();
    EXPECT_EQ(ring::has_entry("setting " + wv + " IsNonClientRegionSupportEnabled=1"), rows[i].captions);
    EXPECT_TRUE(ring::has_entry("setting " + wv + " IsReputationCheckingRequired=0")) << "an older runtime has Settings8";
    // The style is one of the scripts the first document waits for.
    const std::string in_place = rows[i].captions ? "scripts=3/3" : "scripts=2/2";
    EXPECT_EQ(entries("document " + wv + " ").front(), "document " + wv + " https://lumora.localhost/index.html " + in_place);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (ring::record_open(argc, argv)) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// ---- The desktop's media controls (media_win32.cpp) --------------------------

namespace media {

std::vector<std::string> smtc_log() {
  std::vector<std::string> out;
  for (int i = 0, n = smtc_double_log_count(); i < n; ++i) {
    std::string s(smtc_double_log_entry(i, nullptr, 0) + 1, '\0');
    smtc_double_log_entry(i, s.data(), s.size());
    s.pop_back();
    out.push_back(s);
  }
  return out;
}
std::vector<std::string> smtc_entries(const std::string& prefix, std::size_t from = 0) {
  std::vector<std::string> out;
  auto all = smtc_log();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].rfind(prefix, 0) == 0) out.push_back(all[i]);
  return out;
}
std::string smtc_dump() {
  std::string s;
  for (auto& e : smtc_log()) s += "  " + e + "\n";
  return s;
}

shell::MediaShown playing(std::string title, std::string art = {}) {
  shell::MediaShown s;
  s.playback = shell::MediaPlayback::playing;
  s.track = shell::MediaTrackInfo{"/t/1", std::move(title), "The Artist", "The Album", 200'000'000, std::move(art)};
  return s;
}

// What the buttons of the controls reached, and on which thread.
struct Pressed {
  std::mutex mutex;
  std::vector<shell::MediaButton> buttons;
  bool off_loop = false;
  void add(shell::App& app, shell::MediaButton b) {
    std::lock_guard lock(mutex);
    buttons.push_back(b);
    off_loop = off_loop || !app.on_loop_thread();
  }
  std::vector<shell::MediaButton> get() {
    std::lock_guard lock(mutex);
    return buttons;
  }
};

// The taskbar's ITaskbarList3, recording the thumbnail toolbar.
struct ThumbCall {
  std::string kind;  // "add" or "update"
  HWND window;
  std::vector<UINT> ids;
  std::vector<std::wstring> tips;
  std::vector<bool> enabled;
  bool icons = true;
};
std::mutex thumb_mutex;
std::vector<ThumbCall> thumb_calls;
std::vector<ThumbCall> thumbs() {
  std::lock_guard lock(thumb_mutex);
  return thumb_calls;
}

class TaskbarList final : public shell::win32::ComObject<ITaskbarList3> {
 public:
  // ITaskbarList3::ThumbBarAddButtons (windows/win32/api/shobjidl_core): once a
  // toolbar is added, its buttons change only through ThumbBarUpdateButtons, so
  // a second set for the same taskbar button is refused here.
  HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND h, UINT n, LPTHUMBBUTTON b) override {
    std::lock_guard lock(thumb_mutex);
    if (added_ == h) return E_INVALIDARG;
    added_ = h;
    thumb_calls.push_back(record("add", h, n, b));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND h, UINT n, LPTHUMBBUTTON b) override {
    std::lock_guard lock(thumb_mutex);
    thumb_calls.push_back(record("update", h, n, b));
    return S_OK;
  }
  // What a restarted Explorer has: no toolbar.
  static void forget() {
    std::lock_guard lock(thumb_mutex);
    added_ = nullptr;
  }
  HRESULT STDMETHODCALLTYPE HrInit() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, WINBOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetProgressValue(HWND, ULONGLONG, ULONGLONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetProgressState(HWND, TBPFLAG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return S_OK; }

 private:
  static ThumbCall record(const char* kind, HWND h, UINT n, LPTHUMBBUTTON b) {
    ThumbCall c{kind, h, {}, {}, {}, true};
    for (UINT i = 0; i < n; ++i) {
      c.ids.push_back(b[i].iId);
      c.tips.push_back(b[i].szTip);
      c.enabled.push_back(!(b[i].dwFlags & THBF_DISABLED));
      c.icons = c.icons && (b[i].dwMask & THB_ICON) && b[i].hIcon;
    }
    return c;
  }
  static inline HWND added_ = nullptr;
};

HRESULT make_taskbar_list(ITaskbarList3** out) {
  *out = new TaskbarList;
  return S_OK;
}

// A cover file of `size` bytes.
std::string cover_file(std::size_t size) {
  const std::string path = ring::temp_path("lumora-ring-cover.png");
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  return path;
}

}  // namespace media

// Without the system's class (wine has none) the controls cannot be made:
// the program is told why, and its window works as before.
TEST(Win32Backend, MediaControlsWithoutTheSystemClassFailAndChangeNothing) {
  ASSERT_TRUE(ring::register_smtc_double(false));
  std::string error;
  bool made = true;
  auto plan = base_plan();
  plan.setup = [&](shell::App& app) -> shell::Status {
    auto controls = app.create_media_controls({[](shell::MediaButton) {}, [] { return std::int64_t{0}; }});
    made = static_cast<bool>(controls);
    if (!controls) error = controls.error().message;
    return main_window_then(main_options(), [](shell::App&) {})(app);
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  EXPECT_FALSE(made);
  EXPECT_NE(error.find("the system media controls are not available"), std::string::npos) << error;
  EXPECT_EQ(smtc_double_log_count(), 0) << media::smtc_dump();
  EXPECT_FALSE(entries("navigation wv0").empty()) << dump_log();
}

// The controls of the main window (made after them, in setup): what plays,
// given to the system only when it changes; the buttons, raised on a thread
// of the system's, reach the program on its loop; the handler is gone once
// the program has ended.
TEST(Win32Backend, MediaControlsShowTheSongAndTakeButtonsFromAnyThread) {
  ASSERT_TRUE(ring::register_smtc_double(true));
  shell::win32::set_random_access_stream_maker(&smtc_double_stream_over);
  const std::string cover = media::cover_file(1234);
  media::Pressed pressed;
  std::shared_ptr<shell::MediaControls> controls;
  std::atomic<std::int64_t> position{42'000'000};
  HWND main_window = nullptr, controls_window = nullptr;
  auto plan = base_plan();
  plan.setup = [&](shell::App& app) -> shell::Status {
    auto made = app.create_media_controls(
        {[&](shell::MediaButton b) { pressed.add(app, b); }, [&] { return position.load(); }});
    if (!made) return shell::fail(made.error().message);
    controls = *made;
    app.manage(*made);
    return main_window_then(main_options(), [&](shell::App&) {
      main_window = static_cast<HWND>(lumora_double_parent_window(0));
      controls_window = static_cast<HWND>(smtc_double_window());
      auto show = [&](const shell::MediaShown& s, std::optional<std::int64_t> seeked = std::nullopt) {
        (void)app.dispatch_wait([&] { controls->show(s, seeked); });
      };
      auto since = [](std::size_t from, const std::string& prefix) { return media::smtc_entries(prefix, from); };

      // Attached to the window: stopped, the buttons off, no metadata.
      EXPECT_EQ(since(0, "IsPlayEnabled"), std::vector<std::string>{"IsPlayEnabled 0"});
      EXPECT_EQ(since(0, "PlaybackStatus"), std::vector<std::string>{"PlaybackStatus 2"});
      EXPECT_EQ(since(0, "ClearAll").size(), 1u);
      EXPECT_TRUE(since(0, "Timeline").empty()) << "no song, no timeline";
      // The same again gives the system nothing.
      std::size_t mark = static_cast<std::size_t>(smtc_double_log_count());
      show(shell::MediaShown{});
      EXPECT_EQ(static_cast<std::size_t>(smtc_double_log_count()), mark) << media::smtc_dump();

      // A song: every button on, Playing, its metadata and cover in one Update.
      mark = static_cast<std::size_t>(smtc_double_log_count());
      show(media::playing("First Song", cover));
      for (const char* b : {"IsPlayEnabled", "IsPauseEnabled", "IsNextEnabled", "IsPreviousEnabled"})
        EXPECT_EQ(since(mark, b), std::vector<std::string>{std::string(b) + " 1"}) << media::smtc_dump();
      EXPECT_EQ(since(mark, "PlaybackStatus"), std::vector<std::string>{"PlaybackStatus 3"});
      EXPECT_EQ(since(mark, "Update"),
                std::vector<std::string>{"Update type=1 title=First Song artist=The Artist album=The Album thumbnail=1234"});
      EXPECT_EQ(since(mark, "Timeline"),
                std::vector<std::string>{"Timeline start=0 end=2000000000 position=420000000"});

      // Paused: only the status (and where it stopped); no Update, no buttons.
      mark = static_cast<std::size_t>(smtc_double_log_count());
      auto paused = media::playing("First Song", cover);
      paused.playback = shell::MediaPlayback::paused;
      position = 50'000'000;
      show(paused);
      EXPECT_EQ(since(mark, "PlaybackStatus"), std::vector<std::string>{"PlaybackStatus 4"});
      EXPECT_TRUE(since(mark, "Update").empty()) << media::smtc_dump();
      EXPECT_TRUE(since(mark, "Is").empty()) << media::smtc_dump();
      EXPECT_EQ(since(mark, "Timeline"), std::vector<std::string>{"Timeline start=0 end=2000000000 position=500000000"});

      // A jump while playing: the timeline, not the metadata.
      mark = static_cast<std::size_t>(smtc_double_log_count());
      position = 150'000'000;
      show(media::playing("First Song", cover), 150'000'000);
      EXPECT_TRUE(since(mark, "Update").empty()) << media::smtc_dump();
      EXPECT_EQ(since(mark, "Timeline"), std::vector<std::string>{"Timeline start=0 end=2000000000 position=1500000000"});

      // Playing on: the timeline again after about 5 s, with nothing shown meanwhile.
      mark = static_cast<std::size_t>(smtc_double_log_count());
      position = 156'000'000;
      EXPECT_TRUE(wait_for([&] { return !since(mark, "Timeline").empty(); }, 8000ms)) << media::smtc_dump();
      EXPECT_EQ(since(mark, "Timeline").front(), "Timeline start=0 end=2000000000 position=1560000000");
      EXPECT_TRUE(since(mark, "Update").empty());

      // Another song: a new Update; without a cover, no thumbnail.
      mark = static_cast<std::size_t>(smtc_double_log_count());
      show(media::playing("Second Song"));
      EXPECT_EQ(since(mark, "Update"),
                std::vector<std::string>{"Update type=1 title=Second Song artist=The Artist album=The Album thumbnail=0"});

      // The system's buttons, from a thread of its own.
      for (int b : {1, 0, 6, 7, 2}) EXPECT_EQ(smtc_double_press(b), 1);
      EXPECT_TRUE(wait_for([&] { return pressed.get().size() == 5; })) << pressed.get().size();

      // Stopped: the buttons off again, the metadata cleared.
      mark = static_cast<std::size_t>(smtc_double_log_count());
      show(shell::MediaShown{});
      EXPECT_EQ(since(mark, "IsNextEnabled"), std::vector<std::string>{"IsNextEnabled 0"});
      EXPECT_EQ(since(mark, "ClearAll").size(), 1u);
      EXPECT_EQ(smtc_double_handlers(), 1);
    })(app);
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  shell::win32::set_random_access_stream_maker(nullptr);
  std::remove(cover.c_str());
  EXPECT_TRUE(main_window && controls_window == main_window) << "the controls belong to the main window";
  EXPECT_EQ(media::smtc_entries("GetForWindow").size(), 1u);
  EXPECT_EQ(media::smtc_entries("IsEnabled"), std::vector<std::string>{"IsEnabled 1"});
  using B = shell::MediaButton;
  EXPECT_EQ(pressed.get(), (std::vector<B>{B::pause, B::play, B::next, B::previous, B::stop}));
  EXPECT_FALSE(pressed.off_loop) << "a button reached the program off its loop";
  EXPECT_EQ(media::smtc_entries("remove_ButtonPressed"), std::vector<std::string>{"remove_ButtonPressed"});
  EXPECT_EQ(smtc_double_handlers(), 0);
  // A press after the end reaches nothing.
  EXPECT_EQ(smtc_double_press(6), 0);
}

// The thumbnail toolbar: previous, play/pause and next, added each time the
// taskbar button is made (TaskbarButtonCreated), enabled while a song exists,
// the middle one's icon and tip following the state; a click (WM_COMMAND,
// THBN_CLICKED in the high word) reaches the program as the controls' do.
TEST(Win32Backend, ThumbnailButtonsFollowThePlayerAndReachIt) {
  ASSERT_TRUE(ring::register_smtc_double(true));
  shell::win32::set_taskbar_list_maker(&media::make_taskbar_list);
  media::Pressed pressed;
  std::shared_ptr<shell::MediaControls> controls;
  auto plan = base_plan();
  plan.setup = [&](shell::App& app) -> shell::Status {
    auto made = app.create_media_controls({[&](shell::MediaButton b) { pressed.add(app, b); }, [] { return std::int64_t{0}; }});
    if (!made) return shell::fail(made.error().message);
    controls = *made;
    app.manage(*made);
    return main_window_then(main_options(), [&](shell::App&) {
      HWND h = static_cast<HWND>(lumora_double_parent_window(0));
      const UINT created = RegisterWindowMessageW(L"TaskbarButtonCreated");
      // Whatever wine's taskbar did first, the button is new now.
      media::TaskbarList::forget();
      SendMessageW(h, created, 0, 0);
      auto calls = media::thumbs();
      ASSERT_FALSE(calls.empty());
      const auto first = calls.back();
      EXPECT_EQ(first.kind, "add");
      EXPECT_EQ(first.window, h);
      ASSERT_EQ(first.ids.size(), 3u);
      EXPECT_EQ(first.tips, (std::vector<std::wstring>{L"Previous", L"Play", L"Next"}));
      EXPECT_EQ(first.enabled, (std::vector<bool>{false, false, false})) << "no song yet";
      EXPECT_TRUE(first.icons);

      (void)app.dispatch_wait([&] { controls->show(media::playing("A Song"), std::nullopt); });
      calls = media::thumbs();
      EXPECT_EQ(calls.back().kind, "update");
      EXPECT_EQ(calls.back().tips, (std::vector<std::wstring>{L"Previous", L"Pause", L"Next"}));
      EXPECT_EQ(calls.back().enabled, (std::vector<bool>{true, true, true}));
      EXPECT_EQ(calls.back().ids, first.ids);

      for (UINT id : first.ids) PostMessageW(h, WM_COMMAND, MAKEWPARAM(id, THBN_CLICKED), 0);
      // A menu's or accelerator's command with the same number is no click.
      PostMessageW(h, WM_COMMAND, MAKEWPARAM(first.ids[0], 0), 0);
      EXPECT_TRUE(wait_for([&] { return pressed.get().size() >= 3; }));
      (void)app.dispatch_wait([] {});

      // Explorer made the button again: the toolbar is added again, as it is now.
      media::TaskbarList::forget();
      const std::size_t before = media::thumbs().size();
      SendMessageW(h, created, 0, 0);
      calls = media::thumbs();
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().kind, "add");
      EXPECT_EQ(calls.back().tips, (std::vector<std::wstring>{L"Previous", L"Pause", L"Next"}));
    })(app);
  };
  EXPECT_EQ(run_plan(std::move(plan)), 7);
  shell::win32::set_taskbar_list_maker(nullptr);
  using B = shell::MediaButton;
  EXPECT_EQ(pressed.get(), (std::vector<B>{B::previous, B::play_pause, B::next}));
  EXPECT_FALSE(pressed.off_loop);
}

// The display name and icon registered for the program's AppUserModelID, per
// user. Wine 8 cannot show the rest: its GetCurrentProcessExplicitAppUserModelID
// and the shell link's IPropertyStore::GetValue answer E_NOTIMPL (SetValue is a
// stub), so neither the process's ID nor the shortcut's is checked here.
TEST(Win32Backend, TheAppUserModelIdHasTheProgramsNameAndIcon) {
  static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3, 4};
  const wchar_t* key_path = L"Software\\Classes\\AppUserModelId\\com.lumora.ring";
  RegDeleteTreeW(HKEY_CURRENT_USER, key_path);
  auto plan = base_plan();
  // The largest is the one used.
  plan.icons = {{16, png, 8}, {64, png, sizeof png}, {32, png, 9}};
  plan.setup = main_window_then(main_options(), [](shell::App&) {});
  EXPECT_EQ(run_plan(std::move(plan)), 7);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, KEY_READ, &key), ERROR_SUCCESS);
  auto value = [key](const wchar_t* name) {
    wchar_t text[MAX_PATH] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    return RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS
               ? std::wstring(text)
               : std::wstring(L"(none)");
  };
  EXPECT_EQ(value(L"DisplayName"), L"Lumora");
  const std::wstring icon = value(L"IconUri");
  RegCloseKey(key);
  EXPECT_EQ(read_file(shell::narrow(icon)), std::string(reinterpret_cast<const char*>(png), sizeof png))
      << shell::narrow(icon);
}
