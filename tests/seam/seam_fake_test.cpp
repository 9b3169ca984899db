// The seam's contract on the fake the program's unit tests run on. The test
// thread plays the event loop, as the fake asks.
#include <chrono>
#include <thread>

#include "fake_app.hpp"
#include "seam_contract.hpp"

namespace seam {

struct FakeDriver {
  static shell::ShellSpec plan() { return base_plan(); }

  // The fake has no run() of its own: its loop turns here until the program
  // ends, then it ends as run() does (stop, join, refuse).
  static shell::Result<int> run(shell::ShellSpec plan) {
    shell::testing::FakeApp app(std::move(plan));
    if (auto started = app.start(); !started) {
      app.shutdown();
      return shell::fail("setup failed: " + started.error().message);
    }
    while (!app.exit_code()) {
      app.run_pending();
      if (!app.exit_code()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app.shutdown();
    if (auto error = app.start_error(); !error.empty()) return shell::fail(error);
    return *app.exit_code();
  }

  static std::vector<std::string> scripts(shell::App& app, const std::string& label) {
    auto w = static_cast<shell::testing::FakeApp&>(app).fake_window(label);
    return w ? w->evals() : std::vector<std::string>{};
  }

  // The fake has no platform webview to hand.
  static bool webview_given(const shell::NativeWebview&) { return true; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, SeamContract, ::testing::Types<FakeDriver>);

}  // namespace seam
