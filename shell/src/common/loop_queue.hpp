// Work posted to the event loop from any thread. A backend wakes its loop when
// no wake is pending (g_idle_add, PostMessage) and drains it there. Once closed, posts are refused and what is queued is destroyed
// without running, so nothing posted late can reach an ended shell.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class LoopQueue {
 public:
  // Any thread. False (and `fn` destroyed unrun) once closed, or when the
  // loop had to be woken and `wake` (called outside the lock) failed: a wake
  // that never arrives would leave every later post waiting behind it.
  bool post(std::function<void()> fn, const std::function<bool()>& wake) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      tasks_.push_back(std::move(fn));
      if (waking_) return true;
      waking_ = true;
    }
    if (wake()) return true;
    std::function<void()> unrun;
    std::lock_guard lock(mutex_);
    waking_ = false;
    // No drain was pending, so this post's task is still the first; later
    // ones wait for the next post's wake.
    if (!closed_ && !tasks_.empty()) {
      unrun = std::move(tasks_.front());
      tasks_.pop_front();
    }
    return false;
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
  bool empty() const {
    std::lock_guard lock(mutex_);
    return tasks_.empty();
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
