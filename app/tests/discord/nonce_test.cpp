// The nonce counter is process-wide, so this runs as a program of its own:
// the first command of the process must carry "1".
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "fake_discord.hpp"
#include "ipc.hpp"
#include "test_support.hpp"

namespace lumora::discord {
namespace {

using namespace std::chrono_literals;

TEST(Nonce, OneTwoThreeAcrossConnectionsThenUniqueAcrossThreads) {
  testing::TempPlace place;
  testing::FakeClock clock;
  testing::FakeDiscord first(place.path(), 0);
  DiscordIpc a(transport_at(place.path()), clock.fn());
  ASSERT_TRUE(a.connect("1"));
  ASSERT_TRUE(a.request("SET_ACTIVITY", {{"pid", 1}}));

  // A second link, to another client: the counter goes on.
  testing::TempPlace other;
  testing::FakeDiscord second(other.path(), 0);
  DiscordIpc b(transport_at(other.path()), clock.fn());
  ASSERT_TRUE(b.connect("2"));
  ASSERT_TRUE(b.request("SET_ACTIVITY", {{"pid", 1}}));
  ASSERT_TRUE(a.request("SET_ACTIVITY", {{"pid", 1}}));

  auto at_first = first.commands(), at_second = second.commands();
  ASSERT_EQ(at_first.size(), 2u);
  ASSERT_EQ(at_second.size(), 1u);
  EXPECT_EQ(at_first[0]["nonce"], "1");
  EXPECT_EQ(at_second[0]["nonce"], "2");
  EXPECT_EQ(at_first[1]["nonce"], "3");

  std::vector<std::uint64_t> seen[2];
  std::thread t1([&] { for (int i = 0; i < 20000; ++i) seen[0].push_back(next_nonce()); });
  std::thread t2([&] { for (int i = 0; i < 20000; ++i) seen[1].push_back(next_nonce()); });
  t1.join();
  t2.join();
  std::set<std::uint64_t> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  EXPECT_EQ(all.size(), 40000u);
  EXPECT_EQ(*all.begin(), 4u);
  EXPECT_EQ(*all.rbegin(), 40003u);
}

}  // namespace
}  // namespace lumora::discord
