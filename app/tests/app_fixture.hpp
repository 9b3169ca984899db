// The program on the fake shell, set up as at start.
#pragma once

#include <atomic>
#include <memory>

#include "clock.hpp"
#include "fake_app.hpp"
#include "remote.hpp"
#include "setup.hpp"

namespace lumora::testing {

struct Program {
  explicit Program(bool minimized = false) : app(make_shell_spec({}, {}, minimized)) {}
  // Runs setup; the main window then exists.
  Program& started() {
    auto s = app.start();
    if (!s) throw std::runtime_error(s.error().message);
    return *this;
  }
  std::string page(const char* name) const { return app.builtin_url(name); }
  shell::testing::FakeApp app;
};

// Before start: the program's clock moves a page command spacing each time
// it is read, so that commands sent one after another never wait for one
// another (for tests of what a command does, not of its pacing).
inline void commands_spaced_out(Program& p) {
  auto clock = std::make_shared<Clock>(system_clock(p.app.stop_signal()));
  auto reads = std::make_shared<std::atomic<long>>(0);
  clock->now = [reads] { return std::chrono::steady_clock::time_point{} + page_command_spacing * ++*reads; };
  p.app.manage(clock);
}

}  // namespace lumora::testing
