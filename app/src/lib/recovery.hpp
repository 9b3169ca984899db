// Coming back when the web engine fails under a window: the main window starts
// over from the start screen, the mini player reloads its page; a crash loop
// stops at the start screen's "Try again".
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include "shell/app.hpp"

namespace lumora {

// The main window's recent engine failures, kept from setup on. A test may
// register one with its own clock before setup.
class FailureLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit FailureLog(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Notes a failure; true when it is the third within a minute. The count
  // then starts over, so "Try again" gets a fresh allowance.
  bool note_and_check_loop();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> times_;
};

inline constexpr int failures_for_a_loop = 3;
inline constexpr std::chrono::seconds failure_window{60};

// The start screen showing its offline panel, waiting for "Try again".
inline constexpr const char* stopped_start_page = "index.html#stopped";

// Event-loop thread. The engine failed under `window`.
void on_engine_failed(shell::App& app, shell::Window& window);

}  // namespace lumora
