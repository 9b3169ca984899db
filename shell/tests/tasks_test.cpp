// The owner of background work and the stop signal it requests.
#include "../src/common/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using shell::StopSignal;
using shell::TaskOwner;

template <class F>
bool until(F pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts how many copies of a task's captures are still alive.
struct Tracker {
  std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
  struct Token {
    std::shared_ptr<std::atomic<int>> n;
    explicit Token(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { ++*n; }
    ~Token() { --*n; }
  };
  std::shared_ptr<Token> token() const { return std::make_shared<Token>(alive); }
};

TEST(StopSignal, WaitsEndAtStopAndNotBefore) {
  StopSignal stop;
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_TRUE(stop.wait_for(0ms));
  EXPECT_TRUE(stop.wait_for(20ms));

  std::atomic<bool> woke{false}, waited_whole{true};
  std::thread waiter([&] {
    waited_whole = stop.wait_for(std::chrono::hours(24 * 365 * 1000));  // far past any one clock deadline
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke);
  const auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(waited_whole);
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_FALSE(stop.wait_for(1h)) << "after stop, waits end at once";
  stop.request_stop();  // a second request changes nothing
}

TEST(StopSignal, CallbacksRunOnceAtStopUnlessUnregistered) {
  StopSignal stop;
  int ran = 0, dropped = 0, thrown = 0;
  auto kept = stop.on_stop([&] { ++ran; });
  auto throwing = stop.on_stop([&] {
    ++thrown;
    throw std::runtime_error("a callback that fails");
  });
  {
    auto gone = stop.on_stop([&] { ++dropped; });
  }
  auto moved = stop.on_stop([&] { ++ran; });
  StopSignal::Callback target = std::move(moved);
  stop.request_stop();
  stop.request_stop();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(thrown, 1);
  EXPECT_EQ(dropped, 0);
  // Registered after stop: runs at once, here.
  auto late = stop.on_stop([&] { ++ran; });
  EXPECT_EQ(ran, 3);
}

// Destroying a registration while its callback runs waits for the callback,
// so that what the callback refers to may be freed right after.
TEST(StopSignal, UnregisteringWaitsForARunningCallback) {
  StopSignal stop;
  std::atomic<bool> entered{false}, finished{false};
  auto registration = std::make_unique<StopSignal::Callback>(stop.on_stop([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread stopper([&] { stop.request_stop(); });
  ASSERT_TRUE(until([&] { return entered.load(); }));
  registration.reset();
  EXPECT_TRUE(finished);
  stopper.join();
}

TEST(TaskOwner, ShutdownStopsAndJoinsThreadsAndRunningTasksAndDropsQueuedOnes) {
  Tracker queued;
  std::atomic<int> started{0}, finished{0}, queued_ran{0};
  {
    TaskOwner owner(2);
    auto slow = [&] {
      ++started;
      while (owner.stop_signal().wait_for(10ms)) {
      }
      std::this_thread::sleep_for(100ms);  // work after stop, still joined
      ++finished;
    };
    ASSERT_TRUE(owner.start_thread(slow));
    ASSERT_TRUE(owner.post(slow));
    ASSERT_TRUE(owner.post(slow));
    ASSERT_TRUE(until([&] { return started == 3; }));
    // Both pool threads are busy: this one waits in the queue.
    ASSERT_TRUE(owner.post([&, t = queued.token()] { ++queued_ran; }));
    EXPECT_EQ(*queued.alive, 1);
    owner.shutdown();
    EXPECT_EQ(finished, 3) << "shutdown returned before the work ended";
    EXPECT_EQ(queued_ran, 0);
    EXPECT_EQ(*queued.alive, 0) << "a dropped task is destroyed at shutdown";
    EXPECT_TRUE(owner.stop_signal().stop_requested());

    // Nothing new is taken once shutdown has begun.
    Tracker refused;
    EXPECT_FALSE(owner.post([t = refused.token()] {}));
    auto thread = owner.start_thread([t = refused.token()] {});
    ASSERT_FALSE(thread);
    EXPECT_FALSE(thread.error().message.empty());
    EXPECT_EQ(*refused.alive, 0);
    owner.shutdown();  // again: nothing to do
  }
  EXPECT_EQ(finished, 3);
}

TEST(TaskOwner, AnExceptionEndsOnlyItsOwnWork) {
  TaskOwner owner(1);
  std::atomic<int> after{0};
  ASSERT_TRUE(owner.post([] { throw std::bad_alloc(); }));
  ASSERT_TRUE(owner.post([] { throw 42; }));
  ASSERT_TRUE(owner.post([&] { ++after; }));  // the same, only, pool thread
  ASSERT_TRUE(owner.start_thread([] { throw std::runtime_error("a worker that fails"); }));
  ASSERT_TRUE(owner.start_thread([&] { ++after; }));
  EXPECT_TRUE(until([&] { return after == 2; }));
  owner.shutdown();
}

}  // namespace
