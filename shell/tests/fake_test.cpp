// The seam's thread rules, exercised on the fake.
#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>

namespace {

using shell::testing::FakeApp;

shell::ShellSpec plan_with(std::vector<shell::Command> commands, std::vector<shell::Grant> grants) {
  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.desktop"};
  plan.app_pages_host = "lumora.localhost";
  plan.commands = std::move(commands);
  plan.grants = std::move(grants);
  return plan;
}

TEST(Seam, DispatchWaitRefusesTheLoopThreadAndWorksFromAnother) {
  FakeApp app(plan_with({}, {}));
  EXPECT_FALSE(app.dispatch_wait([] {}));

  std::atomic<bool> ran_on_loop{false};
  shell::Status from_worker;
  std::thread worker([&] { from_worker = app.dispatch_wait([&] { ran_on_loop = app.on_loop_thread(); }); });
  while (!ran_on_loop) app.run_pending();
  worker.join();
  EXPECT_TRUE(from_worker);

  app.end_loop();
  std::thread late([&] { from_worker = app.dispatch_wait([] {}); });
  late.join();
  EXPECT_FALSE(from_worker);
}

TEST(Seam, AsyncCommandsRunOffTheLoopAndAnswerOnIt) {
  std::atomic<bool> handler_on_loop{true};
  shell::Command slow{"slow",
                      [&](shell::App& a, const shell::Caller&, std::string_view) -> shell::CommandResult {
                        handler_on_loop = a.on_loop_thread();
                        return shell::Json("done");
                      },
                      true};
  FakeApp app(plan_with({slow}, {{"slow", "main", true, ""}}));
  auto r = app.invoke("main", app.builtin_url("index.html"), "slow");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "done");
  EXPECT_FALSE(handler_on_loop);
}

TEST(Seam, RefusalsAndUnknownCommandsNeverRunTheHandler) {
  int runs = 0;
  shell::Command cmd{"cmd", [&](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
                       ++runs;
                       return shell::Json(nullptr);
                     }};
  FakeApp app(plan_with({cmd}, {{"cmd", "main", false, "https://svc.example"}, {"nope", "main", false, "https://svc.example"}}));
  auto refused = app.invoke("main", "https://other.example/", "cmd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, shell::CommandError::Kind::permission);
  auto unknown = app.invoke("main", "https://svc.example/", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, shell::CommandError::Kind::unknown);
  // A page without the grant cannot tell a missing command from a refused one.
  auto probe = app.invoke("main", "https://other.example/", "nope");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().kind, shell::CommandError::Kind::permission);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(app.invoke("main", "https://svc.example/x", "cmd"));
  EXPECT_EQ(runs, 1);
}

TEST(Seam, ShellCommandsAreForBuiltinPagesOnlyWhateverTheGrants) {
  // Even a table that names a remote origin for a shell command cannot open it to that origin.
  FakeApp app(plan_with({}, {{"shell:app_info", "main", true, "https://svc.example"}}));
  auto info = app.invoke("main", app.builtin_url("index.html"), "shell:app_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dump(), R"({"name":"Lumora","version":"1.5.3"})");
  auto remote = app.invoke("main", "https://svc.example/music", "shell:app_info");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind, shell::CommandError::Kind::permission);
}

TEST(Seam, MenuTextAndStateFromAnyThread) {
  FakeApp app(plan_with({}, {}));
  ASSERT_TRUE(app.create_menu({{shell::MenuEntry::Kind::item, "update", "Check for updates"},
                               {shell::MenuEntry::Kind::separator, "", ""}},
                              nullptr));
  auto item = app.menu_item("update");
  ASSERT_TRUE(item);
  std::thread([&] { (void)item->set_text("Checking for updates\u2026"); }).join();
  EXPECT_EQ(app.fake_menu_item("update")->text(), "Checking for updates\u2026");

  struct Counter {
    int n = 0;
  };
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  std::shared_ptr<Counter> seen;
  std::thread([&] { seen = app.state<Counter>(); }).join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->n, 1);

  // An exit asked for on another thread takes effect on the loop.
  std::thread([&] { app.exit(0); }).join();
  EXPECT_FALSE(app.exit_code());
  app.run_pending();
  EXPECT_EQ(app.exit_code(), 0);
}

// A handler that throws fails its call; the program and the pool go on.
TEST(Seam, AThrowingHandlerFailsItsCallOnly) {
  auto throwing = [](bool async) {
    return shell::Command{async ? "async" : "sync",
                          [](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
                            throw std::bad_alloc();
                          },
                          async};
  };
  FakeApp app(plan_with({throwing(true), throwing(false)}, {{"async", "main", true, ""}, {"sync", "main", true, ""}}));
  for (const char* name : {"async", "sync", "async"}) {
    auto r = app.invoke("main", app.builtin_url("index.html"), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, shell::CommandError::Kind::failed) << name;
    EXPECT_NE(r.error().message.find("the command failed"), std::string::npos) << r.error().message;
  }
}

// Once the app ends, a worker waiting on the loop is let go, and what it
// asked the loop to run never runs (it may refer to the worker's stack).
TEST(Seam, TheEndOfTheAppReleasesDispatchWaitAndRefusesNewWork) {
  FakeApp app(plan_with({{"async", [](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
                            return shell::Json(1);
                          }, true}},
                        {{"async", "main", true, ""}}));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  shell::Status waited;
  ASSERT_TRUE(app.start_thread([&app, &waited, ran] { waited = app.dispatch_wait([ran] { *ran = true; }); }));
  // The loop is not served: the worker stays in dispatch_wait until the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  app.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().message.find("ending"), std::string::npos) << waited.error().message;
  app.run_pending();
  EXPECT_FALSE(*ran);

  EXPECT_FALSE(app.start_thread([] {}));
  EXPECT_FALSE(app.spawn([] {}));
  // An async call refused by the pool is answered at once.
  auto refused = app.invoke("main", app.builtin_url("index.html"), "async");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, shell::CommandError::Kind::failed);
}

// The end of a run lets the hand-over endpoint go first, in the lifecycle
// every backend shares: a later start becomes the next running copy instead
// of handing over to a copy still joining a thread that takes its time (a
// worker stuck on a peer, say), which would never show it.
TEST(Seam, TheHandOverEndpointGoesAsSoonAsTheProgramStartsEnding) {
  struct Endpoint : shell::InstanceEndpoint {
    explicit Endpoint(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
    ~Endpoint() override { *gone = true; }
    shell::Status serve(std::function<bool(shell::instance::Handover)>) override { return {}; }
    std::shared_ptr<std::atomic<bool>> gone;
  };
  auto gone = std::make_shared<std::atomic<bool>>(false);
  FakeApp app(plan_with({}, {}));
  app.adopt_endpoint(std::make_unique<Endpoint>(gone));
  ASSERT_TRUE(app.start());
  // A thread that ignores the stop until the endpoint is gone (5 s at most).
  std::atomic<bool> gone_while_it_ran{false};
  ASSERT_TRUE(app.start_thread([&, gone] {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (*gone) {
        gone_while_it_ran = true;
        return;
      }
  }));
  EXPECT_FALSE(*gone);
  app.exit(0);
  EXPECT_TRUE(*gone) << "kept after the quit";
  app.shutdown();
  EXPECT_TRUE(gone_while_it_ran) << "kept until the threads were joined";
}

// The running copy's answer says whether it took a start: while it runs, yes
// (and the start reaches the program); once it is ending, no, so the start
// tries again instead of being lost.
TEST(Seam, AHandOverIsTakenOnlyWhileTheProgramRuns) {
  using Deliver = std::function<bool(shell::instance::Handover)>;
  struct Endpoint : shell::InstanceEndpoint {
    explicit Endpoint(std::shared_ptr<Deliver> d) : to(std::move(d)) {}
    shell::Status serve(Deliver deliver) override {
      *to = std::move(deliver);
      return {};
    }
    std::shared_ptr<Deliver> to;
  };
  auto deliver = std::make_shared<Deliver>();
  std::vector<std::vector<std::string>> launched;
  auto plan = plan_with({}, {});
  plan.on_second_launch = [&](shell::App&, std::vector<std::string> args, std::string) {
    launched.push_back(std::move(args));
  };
  FakeApp app(std::move(plan));
  app.adopt_endpoint(std::make_unique<Endpoint>(deliver));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(*deliver);
  shell::instance::Handover h;
  h.args = {"--minimized"};
  EXPECT_TRUE((*deliver)(h));
  app.run_pending();
  EXPECT_EQ(launched, std::vector<std::vector<std::string>>{{"--minimized"}});
  app.exit(0);
  EXPECT_FALSE((*deliver)(h)) << "taken by a program that is ending, and lost";
  app.shutdown();
  EXPECT_FALSE((*deliver)(h));
  EXPECT_EQ(launched.size(), 1u);
}

// The claim's answer to each way a running copy can answer: a start ends
// only once its hand-over was taken, becomes the running copy when the one
// that refused it is gone, and otherwise fails in words rather than ending
// as if it had been shown.
TEST(Seam, AStartEndsOnlyOnceTheRunningCopyTookIt) {
  using Reach = shell::ClaimSteps::Reach;
  struct Case {
    const char* name;
    std::vector<Reach> answers;  // the last repeats
    int serving_from;            // the try that finds the endpoint free; -1: never
    bool end, endpoint;
    const char* failure;         // part of it; "" for none
  };
  const Case cases[] = {
      {"taken", {Reach::handed_over}, -1, true, false, ""},
      {"taken after a busy try", {Reach::unanswered, Reach::handed_over}, -1, true, false, ""},
      {"refused while ending, then the copy is gone", {Reach::refused}, 3, false, true, ""},
      {"always refused", {Reach::refused}, -1, true, false, "ending"},
      {"never answered", {Reach::unanswered}, -1, true, false, "did not answer"},
      {"nobody listening", {Reach::not_there}, -1, true, false, "does not take starts"},
      {"another user's", {Reach::foreign}, -1, false, false, ""},
  };
  struct Served : shell::InstanceEndpoint {
    shell::Status serve(std::function<bool(shell::instance::Handover)>) override { return {}; }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int tries = 0, asked = 0;
    shell::ClaimSteps steps;
    steps.listen = [&](std::unique_ptr<shell::InstanceEndpoint>& endpoint) {
      if (c.serving_from >= 0 && tries++ >= c.serving_from) {
        endpoint = std::make_unique<Served>();
        return shell::ClaimSteps::Listen::serving;
      }
      return shell::ClaimSteps::Listen::taken;
    };
    steps.hand_over = [&] { return c.answers[std::min<std::size_t>(asked++, c.answers.size() - 1)]; };
    auto claim = shell::claim_instance(steps);
    EXPECT_EQ(claim.end, c.end);
    EXPECT_EQ(claim.endpoint != nullptr, c.endpoint);
    if (*c.failure) EXPECT_NE(claim.failure.find(c.failure), std::string::npos) << claim.failure;
    else EXPECT_EQ(claim.failure, "");
  }
}

// The program's own fetches (a song's cover): the shell's rules before any
// client sees the request, then the client's answer as it came.
TEST(Seam, FetchKeepsToSafeTransportsAndEndsWithTheProgram) {
  FakeApp app(plan_with({}, {}));
  const std::vector<unsigned char> body{'o', 'k'};
  FakeApp::WebAnswer ok;
  ok.body = body;
  app.serve("https://img.test/a.png", ok);
  app.serve("http://127.0.0.1:8787/a.png", ok);
  app.serve("http://img.test/a.png", ok);
  FakeApp::WebAnswer held = ok;
  held.held = true;
  app.serve("https://img.test/slow.png", held);

  EXPECT_FALSE(app.fetch({"https://img.test/a.png"})) << "it blocks: never on the event loop";
  const auto off_loop = [&](shell::FetchRequest r) {
    std::optional<shell::Result<shell::FetchAnswer>> got;
    std::thread([&] { got = app.fetch(r); }).join();
    return std::move(*got);
  };
  auto answer = off_loop({"https://img.test/a.png", 2, std::chrono::seconds(15)});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, body);
  EXPECT_TRUE(off_loop({"http://127.0.0.1:8787/a.png"})) << "plain http on this machine";
  EXPECT_FALSE(off_loop({"http://img.test/a.png"})) << "plain http elsewhere";
  EXPECT_FALSE(off_loop({"HTTP://img.test/a.png"}));
  EXPECT_FALSE(off_loop({"file:///etc/passwd"}));
  EXPECT_FALSE(off_loop({"https://img.test/a.png", 1, std::chrono::seconds(15)})) << "over max_body";
  std::vector<std::string> reached;
  for (const auto& r : app.web_requests()) {
    reached.push_back(r.url);
    EXPECT_TRUE(r.binary);
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"https://img.test/a.png", "http://127.0.0.1:8787/a.png",
                                               "https://img.test/a.png"}));

  // A transfer in progress ends when the program does.
  std::optional<shell::Result<shell::FetchAnswer>> slow;
  ASSERT_TRUE(app.start_thread([&] { slow = app.fetch({"https://img.test/slow.png"}); }));
  while (app.web_waiting("https://img.test/slow.png") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  app.shutdown();
  ASSERT_TRUE(slow);
  EXPECT_FALSE(*slow);
  EXPECT_FALSE(off_loop({"https://img.test/a.png"})) << "nothing new once it has ended";
}

#ifndef NDEBUG
TEST(LoopAssertDeathTest, LoopOnlyCallsOffTheLoopAbortInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeApp app(plan_with({}, {}));
  EXPECT_DEATH(std::thread([&] { (void)app.create_window(shell::WindowOptions{}); }).join(),
               "create_window must run on the event-loop thread");
  EXPECT_DEATH(std::thread([&] { (void)app.invoke("main", app.builtin_url("index.html"), "shell:app_info"); }).join(),
               "must run on the event-loop thread");
}
#endif

}  // namespace
