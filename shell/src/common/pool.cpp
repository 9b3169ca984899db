#include "pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace shell {

struct Pool::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
};

Pool::Pool(unsigned threads) : queue_(std::make_shared<Queue>()) {
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([q = queue_] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(q->mutex);
          q->ready.wait(lock, [&] { return !q->tasks.empty(); });
          task = std::move(q->tasks.front());
          q->tasks.pop_front();
        }
        task();
      }
    }).detach();
  }
}

void Pool::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->ready.notify_one();
}

}  // namespace shell
