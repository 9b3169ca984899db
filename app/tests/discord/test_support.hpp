// Small helpers shared by the Discord tests: a clock the test moves by hand and
// a transport that counts how often it is asked to open an endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "ipc.hpp"

namespace lumora::discord::testing {

class FakeClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  time_point now() const { return time_point(std::chrono::nanoseconds(ns_->load())); }
  void advance(std::chrono::nanoseconds d) { ns_->fetch_add(d.count()); }
  void set(time_point t) { ns_->store(t.time_since_epoch().count()); }
  // A MonotonicClock reading this clock (shares its state).
  MonotonicClock fn() const {
    return [ns = ns_] { return time_point(std::chrono::nanoseconds(ns->load())); };
  }

 private:
  // Starts far from zero, like a real monotonic clock.
  std::shared_ptr<std::atomic<std::int64_t>> ns_ =
      std::make_shared<std::atomic<std::int64_t>>(std::int64_t{86'400} * 1'000'000'000);
};

class CountingTransport final : public Transport {
 public:
  CountingTransport(std::unique_ptr<Transport> inner, std::shared_ptr<std::atomic<int>> opens)
      : inner_(std::move(inner)), opens_(std::move(opens)) {}
  shell::Result<std::unique_ptr<Pipe>> open(int index) override {
    ++*opens_;
    return inner_->open(index);
  }

 private:
  std::unique_ptr<Transport> inner_;
  std::shared_ptr<std::atomic<int>> opens_;
};

}  // namespace lumora::discord::testing
