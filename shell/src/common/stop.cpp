#include "shell/stop.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace shell {

struct StopSignal::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> stopped{false};
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback request_stop is running now (0 for none), and on which thread.
  std::uint64_t running = 0;
  std::thread::id runner;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}
StopSignal::~StopSignal() = default;

bool StopSignal::stop_requested() const noexcept { return state_->stopped.load(std::memory_order_acquire); }

bool StopSignal::wait_for(std::chrono::milliseconds span) const {
  // In slices, so that no deadline overflows the clock for very long spans.
  constexpr std::chrono::milliseconds slice = std::chrono::hours(1);
  std::unique_lock lock(state_->mutex);
  for (;;) {
    if (state_->stopped) return false;
    if (span <= std::chrono::milliseconds::zero()) return true;
    const auto step = std::min(span, slice);
    if (state_->changed.wait_until(lock, std::chrono::steady_clock::now() + step, [&] { return state_->stopped.load(); }))
      return false;
    span -= step;
  }
}

StopSignal::Callback StopSignal::on_stop(std::function<void()> fn) const {
  std::unique_lock lock(state_->mutex);
  if (state_->stopped) {
    lock.unlock();
    fn();
    return {};
  }
  Callback registration;
  registration.id_ = state_->next_id++;
  state_->callbacks.emplace(registration.id_, std::move(fn));
  registration.state_ = state_;
  return registration;
}

void StopSignal::request_stop() {
  std::unique_lock lock(state_->mutex);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->runner = std::this_thread::get_id();
  state_->changed.notify_all();
  // One at a time, without the lock, so that a callback may take locks of its
  // own; a registration destroyed meanwhile waits for its callback to return.
  while (!state_->callbacks.empty()) {
    auto first = state_->callbacks.begin();
    state_->running = first->first;
    auto fn = std::move(first->second);
    state_->callbacks.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A callback only wakes a wait; one that throws must not keep the rest from running.
    }
    fn = nullptr;
    lock.lock();
    state_->running = 0;
    state_->changed.notify_all();
  }
}

StopSignal::Callback::Callback(Callback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

StopSignal::Callback& StopSignal::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StopSignal::Callback::~Callback() { reset(); }

void StopSignal::Callback::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->callbacks.erase(id_) == 0 && state_->running == id_ &&
        state_->runner != std::this_thread::get_id())
      state_->changed.wait(lock, [&] { return state_->running != id_; });
  }
  state_.reset();
  id_ = 0;
}

}  // namespace shell
