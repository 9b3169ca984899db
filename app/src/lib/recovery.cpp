#include "recovery.hpp"

#include "clock.hpp"
#include "labels.hpp"
#include "state.hpp"
#include "webview_steps.hpp"

namespace lumora {

bool FailureLog::note_and_check_loop(const std::string& label, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& times = times_[label];
  times.push_back(now);
  while (!times.empty() && now - times.front() >= failure_window) times.pop_front();
  if (static_cast<int>(times.size()) < failures_for_a_loop) return false;
  times.clear();
  return true;
}

void on_engine_failed(shell::App& app, shell::Window& window) {
  if (window.label() != mini_label && window.label() != main_label) return;
  auto log = app.state<FailureLog>();
  const bool loop = log && log->note_and_check_loop(window.label(), clock_of(app)->now());
  if (window.label() == mini_label) {
    // A mini player that keeps failing is closed rather than reloaded for
    // ever; the tray opens it again.
    if (loop) (void)window.close();
    else (void)window.load("mini.html");
    return;
  }
  // A webview made again (WebView2 after its browser process ended) starts at
  // the normal memory level.
  if (away_mode.load()) set_memory_target_low(window, true);
  // The start screen finds the service again (or says it is offline); away
  // mode and a waiting update are applied again when it has loaded.
  (void)window.load(loop ? stopped_start_page : "index.html");
}

}  // namespace lumora
