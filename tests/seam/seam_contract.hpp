// The seam's contract (shell/include/shell), written once and run on every
// implementation of it: the fake the program's unit tests run on
// (seam_fake_test.cpp), GTK under Xvfb (seam_gtk_test.cpp) and Win32 under
// wine against the WebView2 double (seam_win32_test.cpp).
//
// A driver tells a case how to run on its implementation:
//
//   struct Driver {
//     // Identity and pages; the page "index.html" exists.
//     static shell::ShellSpec plan();
//     // Runs the plan as shell::run does, on this thread.
//     static shell::Result<int> run(shell::ShellSpec plan);
//     // Event loop. The scripts the engine was asked to run in the window
//     // labelled `label`, in the order it was asked.
//     static std::vector<std::string> scripts(shell::App& app, const std::string& label);
//     // Whether with_webview handed a webview of the platform.
//     static bool webview_given(const shell::NativeWebview& webview);
//   };
//
// A case's body runs in setup, on the event loop, and mostly on threads the
// shell owns; its checks are read once run() has returned, when the shell
// has joined every one of them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace seam {

using namespace std::chrono_literals;

// What went wrong on threads other than the test's own.
class Problems {
 public:
  bool check(bool ok, const std::string& what) {
    if (!ok) {
      std::lock_guard lock(mutex_);
      text_ += what + "; ";
    }
    return ok;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The status of a run that did not end by itself in time: the case then fails
// on its checks rather than on the test's time limit.
constexpr int stuck = 124;

template <class D>
shell::Result<int> run(shell::ShellSpec plan) {
  plan.setup = [setup = std::move(plan.setup)](shell::App& app) -> shell::Status {
    auto watchdog = app.start_thread([&app] {
      if (app.stop_signal().wait_for(30s)) app.exit(stuck);
    });
    if (!watchdog) return watchdog;
    return setup ? setup(app) : shell::Status{};
  };
  return D::run(std::move(plan));
}

// The plan every driver starts from; a real engine adds the suite's page.
inline shell::ShellSpec base_plan() {
  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.seam"};
  plan.app_pages_host = "lumora.localhost";
  return plan;
}

inline shell::WindowOptions window_options(const std::string& label) {
  shell::WindowOptions o;
  o.label = label;
  o.url = "index.html";
  o.title = "Seam " + label;
  o.inner_size = {400, 300};
  o.position = shell::Point{60, 40};
  return o;
}

// Event loop. The scripts of this suite ("seam(...)") the engine ran in `label`.
template <class D>
std::vector<std::string> seam_scripts(shell::App& app, const std::string& label) {
  std::vector<std::string> out;
  for (auto& s : D::scripts(app, label))
    if (s.rfind("seam(", 0) == 0) out.push_back(s);
  return out;
}

// From a worker: the same, read on the loop.
template <class D>
std::vector<std::string> seam_scripts_now(shell::App& app, const std::string& label) {
  std::vector<std::string> out;
  (void)app.dispatch_wait([&] { out = seam_scripts<D>(app, label); });
  return out;
}

template <class D>
class SeamContract : public ::testing::Test {};
TYPED_TEST_SUITE_P(SeamContract);

TYPED_TEST_P(SeamContract, DispatchFromTwoThreadsKeepsEachThreadsOrderOnTheLoop) {
  using D = TypeParam;
  constexpr int each = 300;
  std::vector<std::pair<int, int>> ran;  // loop thread only
  std::atomic<int> off_loop{0}, refused{0};
  std::thread::id loop;
  auto plan = D::plan();
  plan.setup = [&](shell::App& app) -> shell::Status {
    loop = std::this_thread::get_id();
    return app.start_thread([&] {
      std::atomic<int> waiting{2};
      auto sender = [&](int t) {
        // Both start together, so that their calls interleave.
        --waiting;
        while (waiting > 0) std::this_thread::yield();
        for (int i = 0; i < each; ++i)
          if (!app.dispatch([&, t, i] {
                if (!app.on_loop_thread() || std::this_thread::get_id() != loop) ++off_loop;
                ran.emplace_back(t, i);
              }))
            ++refused;
      };
      std::thread a(sender, 0), b(sender, 1);
      a.join();
      b.join();
      // Asked after every call above, so it runs after all of them.
      if (!app.dispatch([&app] { app.exit(5); })) ++refused;
    });
  };
  auto status = run<D>(std::move(plan));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 5);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(off_loop, 0);
  ASSERT_EQ(ran.size(), 2u * each);
  std::array<int, 2> next{0, 0};
  for (auto [t, i] : ran) {
    EXPECT_EQ(i, next[t]) << "thread " << t << "'s calls ran out of order";
    next[t] = i + 1;
  }
}

TYPED_TEST_P(SeamContract, DispatchWaitRunsOnTheLoopAndRefusesOnceStopIsRequested) {
  using D = TypeParam;
  Problems problems;
  std::thread::id loop;
  bool refused_on_loop = false;
  std::atomic<bool> ran_from_loop{false}, late_wait_ran{false}, late_dispatch_ran{false};
  auto plan = D::plan();
  plan.setup = [&](shell::App& app) -> shell::Status {
    loop = std::this_thread::get_id();
    // Waiting on the loop for the loop would never return.
    refused_on_loop = !app.dispatch_wait([&] { ran_from_loop = true; });
    // Runs as the shell ends and joins it.
    auto late = app.start_thread([&] {
      problems.check(!app.stop_signal().wait_for(30s), "stop was never requested");
      problems.check(!app.dispatch_wait([&] { late_wait_ran = true; }), "dispatch_wait after stop succeeded");
      (void)app.dispatch([&] { late_dispatch_ran = true; });
    });
    if (!late) return late;
    return app.start_thread([&] {
      int value = 0;
      bool on_loop = false;
      auto waited = app.dispatch_wait([&] {
        on_loop = app.on_loop_thread() && std::this_thread::get_id() == loop;
        value = 42;
      });
      problems.check(waited.has_value(), "dispatch_wait from a worker failed");
      problems.check(on_loop, "dispatch_wait ran its call off the loop");
      problems.check(value == 42, "dispatch_wait returned before its call had run");
      app.exit(3);
    });
  };
  auto status = run<D>(std::move(plan));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(problems.text(), "");
  EXPECT_TRUE(refused_on_loop);
  EXPECT_FALSE(ran_from_loop);
  EXPECT_FALSE(late_wait_ran);
  EXPECT_FALSE(late_dispatch_ran) << "a call dispatched while the shell joins its threads ran";
}

// The end of run(): a window still open goes once the loop's queue is closed,
// so what its destroyed event dispatches is refused and never runs.
TYPED_TEST_P(SeamContract, AWindowOpenAtTheEndGoesAfterTheLoopStoppedTakingCalls) {
  using D = TypeParam;
  int destroyed_at_end = 0, destroyed_before = 0;
  bool dispatch_taken = false, show_refused = false;
  std::atomic<bool> late_ran{false};
  auto plan = D::plan();
  plan.on_window_event = [&](shell::App& app, shell::Window& w, shell::WindowEvent& e) {
    if (e.kind != shell::WindowEvent::Kind::destroyed) return;
    if (!app.stop_signal().stop_requested()) {
      ++destroyed_before;
      return;
    }
    ++destroyed_at_end;
    dispatch_taken = app.dispatch([&] { late_ran = true; });
    show_refused = !w.show();
  };
  plan.setup = [&](shell::App& app) -> shell::Status {
    if (auto w = app.create_window(window_options("main")); !w) return shell::fail(w.error().message);
    return app.start_thread([&app] {
      (void)app.dispatch_wait([] {});
      app.exit(0);
    });
  };
  auto status = run<D>(std::move(plan));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(destroyed_before, 0);
  ASSERT_EQ(destroyed_at_end, 1) << "the window open at the end was not destroyed as run() ended";
  EXPECT_FALSE(dispatch_taken);
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(show_refused) << "a destroyed window still took a call";
}

TYPED_TEST_P(SeamContract, WindowOperationsFromAWorkerReachTheWindowAndAnswer) {
  using D = TypeParam;
  Problems problems;
  std::atomic<bool> step_on_loop{false}, step_given{false};
  auto plan = D::plan();
  plan.exit_when_last_window_closed = false;
  plan.setup = [&](shell::App& app) -> shell::Status {
    if (auto w = app.create_window(window_options("main")); !w) return shell::fail(w.error().message);
    return app.start_thread([&] {
      auto w = app.window("main");
      if (!problems.check(w != nullptr, "app.window() from a worker")) return app.exit(1);
      auto visible = [&](bool want) {
        return [&w, want] {
          auto v = w->is_visible();
          auto g = w->geometry();
          return v && *v == want && g && g->visible == want;
        };
      };
      problems.check(w->hide() && wait_until(visible(false)), "hidden");
      problems.check(w->show() && wait_until(visible(true)), "shown");
      problems.check(w->set_inner_size({480, 360}) && wait_until([&] {
                       auto g = w->geometry();
                       return g && g->inner_size == shell::Size{480, 360};
                     }),
                     "resized");
      problems.check(w->set_position({90, 70}) && wait_until([&] {
                       auto g = w->geometry();
                       return g && g->position == shell::Point{90, 70} && g->inner_size == shell::Size{480, 360};
                     }),
                     "moved");
      problems.check(!w->set_inner_size({0, 300}), "an empty size was taken");
      const std::string start = app.start_address("index.html");
      problems.check(wait_until([&] {
                       auto u = w->url();
                       return u && *u == start;
                     }),
                     "url() did not answer the start address " + start);
      problems.check(w->eval("seam('from a worker')") && wait_until([&] {
                       return seam_scripts_now<D>(app, "main") == std::vector<std::string>{"seam('from a worker')"};
                     }),
                     "the script never reached the engine");
      problems.check(w->with_webview([&](shell::NativeWebview n) {
        step_on_loop = app.on_loop_thread();
        step_given = D::webview_given(n);
      }) && wait_until([&] { return step_on_loop.load(); }),
                     "with_webview's step never ran on the loop");
      // Closing goes through the loop; afterwards every call is refused.
      problems.check(w->close() && wait_until([&] { return !app.window("main"); }), "closed");
      problems.check(!w->show() && !w->geometry() && !w->eval("seam('closed')") && !w->url(),
                     "a closed window still answered");
      app.exit(8);
    });
  };
  auto status = run<D>(std::move(plan));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 8);
  EXPECT_EQ(problems.text(), "");
  EXPECT_TRUE(step_given);
}

// Closing asks the program (close_requested may keep the window); the last
// window closing ends the program only when the plan says so.
TYPED_TEST_P(SeamContract, ClosingTheLastWindowEndsTheProgramOnlyWhenThePlanSaysSo) {
  using D = TypeParam;
  struct Row {
    bool exit_when_last_window_closed;
    int status;
  };
  for (const Row row : {Row{true, 0}, Row{false, 4}}) {
    SCOPED_TRACE(row.exit_when_last_window_closed ? "ends with the last window" : "lives on without windows");
    Problems problems;
    std::atomic<int> asked{0};
    auto plan = D::plan();
    plan.exit_when_last_window_closed = row.exit_when_last_window_closed;
    plan.on_window_event = [&](shell::App&, shell::Window& w, shell::WindowEvent& e) {
      if (w.label() == "a" && e.kind == shell::WindowEvent::Kind::close_requested && ++asked == 1)
        e.prevent_close = true;
    };
    plan.setup = [&, row](shell::App& app) -> shell::Status {
      for (const char* label : {"a", "b"})
        if (auto w = app.create_window(window_options(label)); !w) return shell::fail(w.error().message);
      return app.start_thread([&, row] {
        auto a = app.window("a"), b = app.window("b");
        auto loop_answers = [&] { return app.dispatch_wait([] {}) && app.dispatch_wait([] {}); };
        problems.check(a->close() && wait_until([&] { return asked == 1; }), "close() did not ask close_requested");
        problems.check(loop_answers() && app.window("a") != nullptr, "the window the program kept closed");
        problems.check(a->close() && wait_until([&] { return !app.window("a"); }), "the window never closed");
        problems.check(loop_answers() && !app.stop_signal().stop_requested(), "one window of two closing ended the program");
        problems.check(b->close().has_value(), "closing the last window");
        if (row.exit_when_last_window_closed) {
          if (!problems.check(!app.stop_signal().wait_for(10s), "closing the last window did not end the program"))
            app.exit(99);
        } else {
          problems.check(wait_until([&] { return !app.window("b"); }), "the last window never closed");
          problems.check(app.stop_signal().wait_for(300ms) && loop_answers(), "the program ended without windows");
          app.exit(4);
        }
      });
    };
    auto status = run<D>(std::move(plan));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, row.status);
    EXPECT_EQ(problems.text(), "");
  }
}

// exit(code) ends run() with that code, exit_with_error makes it fail with its
// words, and the first of them wins, from whichever thread.
TYPED_TEST_P(SeamContract, TheFirstOfExitAndExitWithErrorDecidesHowRunEnds) {
  using D = TypeParam;
  struct Row {
    const char* name;
    std::function<void(shell::App&)> worker;  // null: setup fails with "refused"
    std::optional<int> status;                // empty: run fails
    std::string error;                        // part of run's error
  };
  const std::vector<Row> rows = {
      {"exit from a worker", [](shell::App& a) { a.exit(3); }, 3, ""},
      {"the first exit wins", [](shell::App& a) { a.exit(3); a.exit(4); }, 3, ""},
      {"an exit before an error", [](shell::App& a) { a.exit(3); a.exit_with_error("too late"); }, 3, ""},
      {"an error before an exit", [](shell::App& a) { a.exit_with_error("no webview"); a.exit(3); }, std::nullopt,
       "no webview"},
      {"both on the loop, the error first",
       [](shell::App& a) {
         (void)a.dispatch([&a] {
           a.exit_with_error("on the loop");
           a.exit(3);
         });
       },
       std::nullopt, "on the loop"},
      {"an exit on the loop, then an error from a worker",
       [](shell::App& a) {
         (void)a.dispatch_wait([&a] { a.exit(2); });
         a.exit_with_error("too late");
       },
       2, ""},
      {"setup fails", nullptr, std::nullopt, "refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = D::plan();
    plan.setup = [&row](shell::App& app) -> shell::Status {
      if (!row.worker) return shell::fail("refused");
      return app.start_thread([&app, &row] { row.worker(app); });
    };
    auto status = run<D>(std::move(plan));
    if (row.status) {
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(*status, *row.status);
    } else {
      ASSERT_FALSE(status) << "ended with " << *status;
      EXPECT_NE(status.error().message.find(row.error), std::string::npos) << status.error().message;
    }
  }
}

// eval and with_webview asked before the webview is ready (WebView2 makes it
// asynchronously; GTK and the fake may have it at once) run in the order
// asked, before webview_ready is reported; what is asked later runs after.
TYPED_TEST_P(SeamContract, ScriptsAndStepsAskedBeforeTheWebviewIsReadyRunInOrder) {
  using D = TypeParam;
  Problems problems;
  std::vector<std::string> steps;  // loop thread: each step and the scripts run before it
  std::atomic<int> steps_done{0}, steps_given{0};
  int ready_events = 0;
  std::size_t scripts_at_ready = 0, steps_at_ready = 0;
  auto plan = D::plan();
  plan.on_window_event = [&](shell::App& app, shell::Window& w, shell::WindowEvent& e) {
    if (w.label() != "main" || e.kind != shell::WindowEvent::Kind::webview_ready) return;
    ++ready_events;
    scripts_at_ready = seam_scripts<D>(app, "main").size();
    steps_at_ready = steps.size();
  };
  plan.setup = [&](shell::App& app) -> shell::Status {
    auto made = app.create_window(window_options("main"));
    if (!made) return shell::fail(made.error().message);
    auto w = *made;
    auto step = [&](const char* name) {
      return [&app, &problems, &steps, &steps_done, &steps_given, name](shell::NativeWebview n) {
        problems.check(app.on_loop_thread(), std::string("step ") + name + " ran off the loop");
        if (D::webview_given(n)) ++steps_given;
        steps.push_back(std::string(name) + " after " + std::to_string(seam_scripts<D>(app, "main").size()));
        ++steps_done;
      };
    };
    const bool asked = w->eval("seam(1)") && w->with_webview(step("A")) && w->eval("seam(2)") &&
                       w->eval("seam(3)") && w->with_webview(step("B"));
    if (!asked) return shell::fail("the window refused a script or a step");
    return app.start_thread([&app, &problems, step] {
      auto main = app.window("main");
      problems.check(main->eval("seam(4)") && main->with_webview(step("C")) && main->eval("seam(5)"),
                     "the window refused a worker's script or step");
      problems.check(wait_until([&] { return seam_scripts_now<D>(app, "main").size() == 5; }), "scripts missing");
      app.exit(6);
    });
  };
  auto status = run<D>(std::move(plan));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 6);
  EXPECT_EQ(problems.text(), "");
  EXPECT_EQ(steps, (std::vector<std::string>{"A after 1", "B after 3", "C after 4"}));
  EXPECT_EQ(steps_given, 3);
  EXPECT_EQ(ready_events, 1) << "webview_ready is reported once for a window";
  EXPECT_GE(scripts_at_ready, 3u) << "webview_ready came before the scripts asked for earlier had run";
  EXPECT_GE(steps_at_ready, 2u) << "webview_ready came before the steps asked for earlier had run";
}

REGISTER_TYPED_TEST_SUITE_P(SeamContract, DispatchFromTwoThreadsKeepsEachThreadsOrderOnTheLoop,
                            DispatchWaitRunsOnTheLoopAndRefusesOnceStopIsRequested,
                            AWindowOpenAtTheEndGoesAfterTheLoopStoppedTakingCalls,
                            WindowOperationsFromAWorkerReachTheWindowAndAnswer,
                            ClosingTheLastWindowEndsTheProgramOnlyWhenThePlanSaysSo,
                            TheFirstOfExitAndExitWithErrorDecidesHowRunEnds,
                            ScriptsAndStepsAskedBeforeTheWebviewIsReadyRunInOrder);

}  // namespace seam
