// Work posted to the event loop from any thread. A backend wakes its loop when
// the queue goes from empty to not empty (g_idle_add, PostMessage) and drains
// it there. Once closed, posts are refused and what is queued is destroyed
// without running, so nothing posted late can reach an ended shell.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class LoopQueue {
 public:
  // Any thread. False (and `fn` destroyed unrun) once closed. `wake` is
  // called, outside the lock, when the loop must be woken.
  bool post(std::function<void()> fn, const std::function<void()>& wake) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      first = tasks_.empty() && !waking_;
      tasks_.push_back(std::move(fn));
      if (first) waking_ = true;
    }
    if (first) wake();
    return true;
  }
  // Event loop. Runs what is queued, including what is posted meanwhile.
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) {
          waking_ = false;
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  // Event loop, as the shell ends.
  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(tasks_);
    }
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  bool waking_ = false;
};

}  // namespace shell
