#include "recovery.hpp"

#include "clock.hpp"
#include "labels.hpp"
#include "state.hpp"
#include "webview_steps.hpp"

namespace lumora {

bool FailureLog::note_and_check_loop(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  times_.push_back(now);
  while (!times_.empty() && now - times_.front() >= failure_window) times_.pop_front();
  if (static_cast<int>(times_.size()) < failures_for_a_loop) return false;
  times_.clear();
  return true;
}

void on_engine_failed(shell::App& app, shell::Window& window) {
  if (window.label() == mini_label) {
    (void)window.load("mini.html");
    return;
  }
  if (window.label() != main_label) return;
  // A webview made again (WebView2 after its browser process ended) starts at
  // the normal memory level.
  if (away_mode.load()) set_memory_target_low(window, true);
  auto log = app.state<FailureLog>();
  // The start screen finds the service again (or says it is offline); away
  // mode and a waiting update are applied again when it has loaded.
  (void)window.load(log && log->note_and_check_loop(clock_of(app)->now()) ? stopped_start_page : "index.html");
}

}  // namespace lumora
