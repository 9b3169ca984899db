#include "recovery.hpp"

#include "clock.hpp"
#include "labels.hpp"
#include "state.hpp"
#include "webview_steps.hpp"

namespace lumora {

bool FailureLog::note_and_check_loop(const std::string& label, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& record = windows_[label];
  record.unresponsive.reset();
  auto& times = record.failures;
  times.push_back(now);
  while (!times.empty() && now - times.front() >= failure_window) times.pop_front();
  if (static_cast<int>(times.size()) < failures_for_a_loop) return false;
  times.clear();
  return true;
}

bool FailureLog::note_unresponsive_and_check_hang(const std::string& label, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& last = windows_[label].unresponsive;
  const bool hangs = last && now - *last <= unresponsive_gap;
  last = now;
  return hangs;
}

void FailureLog::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void on_engine_failed(shell::App& app, shell::Window& window, shell::EngineFailure failure) {
  if (window.label() != mini_label && window.label() != main_label) return;
  auto log = app.state<FailureLog>();
  const auto now = clock_of(app)->now();
  // Until it hangs, a page that does not answer keeps playing.
  if (failure == shell::EngineFailure::unresponsive &&
      (!log || !log->note_unresponsive_and_check_hang(window.label(), now)))
    return;
  const bool loop = log && log->note_and_check_loop(window.label(), now);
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

void on_window_gone(shell::App& app, const shell::Window& window) {
  if (auto log = app.state<FailureLog>()) log->forget(window.label());
}

}  // namespace lumora
