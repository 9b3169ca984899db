// The bridge's limits on the real backend: limits.html in a window, its
// calls over the limits and its flood, and the loop's answer time measured
// from a second thread meanwhile. Shared by the backend test and the bench.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "shell/app.hpp"

std::vector<shell::BuiltinPage> test_pages();

namespace limits {

struct Outcome {
  shell::Status status;
  std::string title;         // "done {...}" from the page, or what it last showed
  double loop_max_ms = 0;    // the longest a step waited for the loop
  double loop_p99_ms = 0;
  std::size_t loop_samples = 0;
};

inline Outcome run(int rate, int seconds) {
  using namespace std::chrono;
  Outcome out;
  std::vector<double> waits;
  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.test"};
  plan.app_pages_host = "lumora.localhost";
  plan.pages = test_pages();
  plan.commands = {{"echo", [](shell::App&, const shell::Caller&, std::string_view args) -> shell::CommandResult {
                      auto j = shell::parse_json_strict(args);
                      if (!j) return shell::argument_error(j.error().message);
                      return *j;
                    }}};
  plan.grants = {{"echo", "main", true, ""}};
  plan.setup = [&](shell::App& app) -> shell::Status {
    shell::WindowOptions o;
    o.label = "main";
    o.url = "limits.html";
    o.inner_size = {400, 300};
    o.init_script = "window.__flood = { rate: " + std::to_string(rate) + ", seconds: " + std::to_string(seconds) + " };";
    auto w = app.create_window(o);
    if (!w) return shell::fail(w.error().message);
    return app.start_thread([&app, &out, &waits, seconds] {
      const auto end = steady_clock::now() + seconds * 1s + 120s;
      auto window = app.window("main");
      while (steady_clock::now() < end && out.title.rfind("done ", 0) != 0) {
        std::this_thread::sleep_for(10ms);
        const auto asked = steady_clock::now();
        steady_clock::time_point ran;
        std::string current;
        if (!app.dispatch_wait([&] {
              ran = steady_clock::now();
              (void)window->with_webview([&](shell::NativeWebview native) {
                const char* s = webkit_web_view_get_title(native.view);
                current = s ? s : "";
              });
            }))
          break;
        waits.push_back(duration<double, std::milli>(ran - asked).count());
        out.title = current;
      }
      app.exit(0);
    });
  };
  char arg0[] = "limits";
  char* argv[] = {arg0, nullptr};
  auto status = shell::run(std::move(plan), 1, argv);
  out.status = status ? shell::Status{} : shell::fail(status.error().message);
  out.loop_samples = waits.size();
  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    out.loop_max_ms = waits.back();
    out.loop_p99_ms = waits[waits.size() * 99 / 100];
  }
  return out;
}

}  // namespace limits
