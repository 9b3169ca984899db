#include "tasks.hpp"

#include <string>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace shell {
namespace {

// Named so that a test (or a debugger) can tell the shell's threads apart.
void name_this_thread([[maybe_unused]] const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#endif
}

// The owner is where work is caught: an exception (out of memory on a large
// package, say) ends that piece of work, never the program.
void run_guarded(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace

TaskOwner::TaskOwner(unsigned pool_threads) : pool_max_(pool_threads == 0 ? 1 : pool_threads) {}

TaskOwner::~TaskOwner() { shutdown(); }

bool TaskOwner::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    try {
      queue_.push_back(std::move(task));
    } catch (...) {
      return false;
    }
    if (idle_ < queue_.size() && pool_.size() < pool_max_) {
      try {
        pool_.emplace_back([this] { pool_loop(); });
      } catch (...) {
        // The threads already running will take it; with none, nobody would.
        if (pool_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
  }
  work_.notify_one();
  return true;
}

void TaskOwner::pool_loop() {
  name_this_thread("lumora-pool");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    if (closed_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(task);
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

Status TaskOwner::start_thread(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("the program is ending");
  reap_finished();
  try {
    threads_.emplace_back();
  } catch (...) {
    return fail("out of memory");
  }
  Owned& owned = threads_.back();
  try {
    owned.finished = std::make_shared<std::atomic<bool>>(false);
    owned.thread = std::thread([body = std::move(body), finished = owned.finished]() mutable {
      name_this_thread("lumora-task");
      run_guarded(body);
      body = nullptr;
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    threads_.pop_back();
    return fail(std::string("a thread could not start: ") + e.what());
  } catch (...) {
    threads_.pop_back();
    return fail("a thread could not start");
  }
  return {};
}

void TaskOwner::reap_finished() {
  // A finished thread has nothing left to do but return: joining it is quick.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished && it->finished->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskOwner::shutdown() {
  std::lock_guard once(shutdown_mutex_);
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> pool;
  std::list<Owned> threads;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    pool.swap(pool_);
    threads.swap(threads_);
  }
  work_.notify_all();
  stop_.request_stop();
  dropped.clear();
  const auto self = std::this_thread::get_id();
  auto join = [self](std::thread& t) {
    if (!t.joinable()) return;
    // Called from an owned thread (a misuse): joining itself would throw.
    if (t.get_id() == self) t.detach();
    else t.join();
  };
  for (auto& t : pool) join(t);
  for (auto& o : threads) join(o.thread);
}

}  // namespace shell
