// The owner of the app's background work: the async pool, the threads started
// with App::start_thread, and the stop signal they all watch. Every backend
// and the fake keep one and shut it down before their App is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/result.hpp"
#include "shell/stop.hpp"

namespace shell {

class TaskOwner {
 public:
  // Pool threads start as tasks arrive, up to `pool_threads`.
  explicit TaskOwner(unsigned pool_threads);
  // Shuts down.
  ~TaskOwner();
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  // Any thread.
  const StopSignal& stop_signal() const { return stop_; }

  // Any thread. Queues `task` for the pool. False when shutdown has begun or no
  // pool thread can start; `task` is then destroyed without running.
  bool post(std::function<void()> task);

  // Any thread. Runs `body` on a new owned thread. Fails when shutdown has
  // begun or the thread cannot start.
  Status start_thread(std::function<void()> body);

  // Any thread but an owned one; idempotent. Refuses new work, requests stop,
  // destroys the pool tasks that have not started, and joins every thread.
  void shutdown();

 private:
  struct Owned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void pool_loop();
  void reap_finished();  // with mutex_ held

  const unsigned pool_max_;
  StopSignal stop_;
  std::mutex shutdown_mutex_;  // held through shutdown(): a second caller waits for the first
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> pool_;
  unsigned idle_ = 0;
  std::list<Owned> threads_;
  bool closed_ = false;
};

}  // namespace shell
