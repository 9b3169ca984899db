// The program on the fake shell, set up as at start.
#pragma once

#include "fake_app.hpp"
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

}  // namespace lumora::testing
