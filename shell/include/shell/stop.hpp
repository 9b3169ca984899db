// The app-wide stop signal that background work watches, so that the shell
// can join every thread it owns promptly when the program ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace shell {

class StopSignal {
  struct State;

 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Any thread. True once stop has been requested; it never clears.
  bool stop_requested() const noexcept;

  // Any thread. Sleeps up to `span`: true when the whole span passed, false as
  // soon as stop is requested (at once when it already was).
  bool wait_for(std::chrono::milliseconds span) const;

  // A registration made by on_stop. Once its destructor has returned, the
  // callback is not running and never will.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&& other) noexcept;
    Callback& operator=(Callback&& other) noexcept;
    ~Callback();

   private:
    friend class StopSignal;
    void reset();
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Any thread. Runs `fn` once when stop is requested, on the thread that
  // requests it; at once, on this thread, when stop already was requested.
  // `fn` wakes a wait of its own (a condition, a channel) and must not block.
  [[nodiscard]] Callback on_stop(std::function<void()> fn) const;

  // Any thread; only the first call counts. Wakes every wait_for and runs the
  // callbacks. The shell requests stop as run() ends; the program ends itself
  // with App::exit, never with this.
  void request_stop();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell
