// The channel from lm_now to the presence worker.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "presence.hpp"

namespace lumora::discord {
namespace {

using namespace std::chrono_literals;
using Status = PresenceReceiver::Status;

// The title lands in the field the tests read back as details, so a message can be told from the
// others by it.
PresenceMessage song(const std::string& title) { return DiscordPresence{"1", title, "A", "", "", 0, 0}; }

TEST(PresenceChannel, OnlyTheNewestWaitsWhileTheWorkerIsBusy) {
  auto ch = PresenceChannel::make();
  // A page reporting fast while the worker blocks on Discord.
  for (int i = 1; i <= 100000; ++i) ch.sender.send(song("Song " + std::to_string(i)));
  EXPECT_EQ(ch.receiver.waiting(), 1u);
  auto r = ch.receiver.receive_newest(0ms);
  ASSERT_EQ(r.status, Status::message);
  EXPECT_EQ(r.message->details, "Song 100000");
  EXPECT_EQ(ch.receiver.waiting(), 0u);
  EXPECT_EQ(ch.receiver.receive_newest(0ms).status, Status::timeout) << "the older ones are gone";

  ch.sender.send(song("Song 6"));
  ch.sender.send(std::nullopt);  // a clear is a message like any other
  r = ch.receiver.receive_newest(0ms);
  ASSERT_EQ(r.status, Status::message);
  EXPECT_EQ(r.message, std::nullopt);
}

TEST(PresenceChannel, WaitEndsWhenAMessageArrivesFromAnotherThread) {
  auto ch = PresenceChannel::make();
  // The thread gets its own copy of the sender, and its 50 ms pause gives the receive below time
  // to start waiting on an empty channel.
  std::thread producer([s = ch.sender] {
    std::this_thread::sleep_for(50ms);
    s.send(song("late"));
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = ch.receiver.receive_newest(20s);
  producer.join();
  ASSERT_EQ(r.status, Status::message);
  EXPECT_EQ(r.message->details, "late");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(PresenceChannel, ClosesWhenTheLastSenderCopyGoesAfterDeliveringWhatWasQueued) {
  auto ch = PresenceChannel::make();
  std::optional<PresenceSender> copy = ch.sender;
  ch.sender = PresenceSender();  // drops one handle; the copy still shares the channel
  // One sender is still alive, so an empty channel means timeout here and not closed.
  EXPECT_EQ(ch.receiver.receive_newest(0ms).status, Status::timeout);
  copy->send(song("last"));
  copy.reset();
  auto r = ch.receiver.receive_newest(1s);
  ASSERT_EQ(r.status, Status::message);
  EXPECT_EQ(r.message->details, "last");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.receiver.receive_newest(20s).status, Status::closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a closed channel does not wait";
}

TEST(PresenceChannel, TheCloserWakesAWaitAndDropsWhatIsQueuedWhileSendersRemain) {
  auto queued = PresenceChannel::make();
  queued.sender.send(song("queued"));
  // The first call fetches the closer and the second pair of parentheses runs it. The sender still
  // exists, so the closed status can't come from the last sender going away.
  queued.receiver.closer()();
  EXPECT_EQ(queued.receiver.receive_newest(0ms).status, Status::closed);

  auto ch = PresenceChannel::make();
  std::thread stopper([close = ch.receiver.closer()] {
    std::this_thread::sleep_for(50ms);
    close();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.receiver.receive_newest(20s).status, Status::closed);
  // The wait limit is 20 s, so a receive that slept until its limit would fail this bound, while a
  // slow machine still has plenty of room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  stopper.join();
  ch.sender.send(song("late"));  // dropped: a closed channel delivers nothing more
  EXPECT_EQ(ch.receiver.receive_newest(0ms).status, Status::closed);
}

}  // namespace
}  // namespace lumora::discord
