// Scripts and webview steps asked for before a window's webview exists
// (WebView2 makes it asynchronously). Event-loop thread only.
#pragma once

#include <deque>
#include <functional>

namespace shell {

class WebviewQueue {
 public:
  enum class State { pending, ready, failed };

  State state() const { return state_; }
  // Runs `step` now when the webview is ready, keeps it until then, and drops
  // it when the webview failed.
  void run_or_queue(std::function<void()> step) {
    if (state_ == State::ready) step();
    else if (state_ == State::pending) queued_.push_back(std::move(step));
  }
  // The webview exists: the queued steps run, in the order asked.
  void ready() {
    state_ = State::ready;
    while (!queued_.empty()) {
      auto step = std::move(queued_.front());
      queued_.pop_front();
      step();
    }
  }
  // The webview is being made again (its engine went away): steps wait for
  // the new one, as they did for the first.
  void restart() {
    if (state_ == State::ready) state_ = State::pending;
  }
  void failed() {
    state_ = State::failed;
    queued_.clear();
  }

 private:
  State state_ = State::pending;
  std::deque<std::function<void()>> queued_;
};

}  // namespace shell
