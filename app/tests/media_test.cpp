// Lumora in the desktop's media controls, on the fake: the page's reports
// shown once per change, the desktop's buttons sent to the page as the
// tray's are, and no controls at all where the desktop has none.
#include "media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "clock.hpp"
#include "lifecycle.hpp"
#include "lumora/config.hpp"
#include "remote.hpp"
#include "state.hpp"

namespace {

using lumora::testing::Program;
using shell::MediaButton;
using shell::MediaPlayback;

std::string service() { return std::string(lumora::config::service_origin) + "/"; }

// The program's clock at `ms`, which the test moves; a wait on it ends once
// the test has moved it far enough (or the program ends).
struct ManualTime {
  std::atomic<std::int64_t> ms{0};
  void install(Program& p) {
    auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(p.app.stop_signal()));
    clock->now = [this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms.load()); };
    clock->sleep = [this, &stop = p.app.stop_signal()](std::chrono::milliseconds span) {
      const auto until = ms.load() + span.count();
      while (ms.load() < until)
        if (!stop.wait_for(std::chrono::milliseconds(1))) return false;  // true: the wait passed
      return true;
    };
    p.app.manage(clock);
  }
};

void report(Program& p, const std::string& p_json) {
  auto r = p.app.invoke("main", service(), "lm_now", R"({"p":)" + p_json + "}");
  ASSERT_TRUE(r) << r.error().message;
  p.app.run_pending();
}

TEST(DesktopMedia, ThePagesReportsAreShownOncePerChange) {
  Program p;
  ManualTime time;
  time.install(p);
  p.started();
  auto media = p.app.media();
  ASSERT_TRUE(media) << "the controls are made during setup";
  EXPECT_TRUE(media->shown.empty()) << "nothing shown before the page reports";

  report(p, R"({"on":true,"t":"Song","a":"Artist","al":"Album","playing":true,"cur":10,"dur":200})");
  ASSERT_EQ(media->shown.size(), 1u);
  const auto [first, seeked] = media->shown[0];  // a copy: the list grows
  EXPECT_EQ(first.playback, MediaPlayback::playing);
  ASSERT_TRUE(first.track);
  EXPECT_EQ(first.track->title, "Song");
  EXPECT_EQ(first.track->artist, "Artist");
  EXPECT_EQ(first.track->album, "Album");
  EXPECT_EQ(first.track->length_us, 200'000'000);
  EXPECT_FALSE(seeked);

  // The page's heartbeat while playing: nothing new.
  time.ms += 1000;
  report(p, R"({"on":true,"t":"Song","a":"Artist","al":"Album","playing":true,"cur":10.5,"dur":200})");
  EXPECT_EQ(media->shown.size(), 1u);
  // Two reports in one loop turn go out together.
  ASSERT_TRUE(p.app.invoke("main", service(), "lm_now",
                           R"({"p":{"on":true,"t":"Song","a":"Artist","al":"Album","playing":false,"cur":11,"dur":200}})"));
  ASSERT_TRUE(p.app.invoke("main", service(), "lm_now",
                           R"({"p":{"on":true,"t":"Next","a":"Artist","al":"Album","playing":true,"cur":0,"dur":100}})"));
  p.app.run_pending();
  ASSERT_EQ(media->shown.size(), 2u);
  EXPECT_EQ(media->shown[1].first.track->title, "Next");
  EXPECT_NE(media->shown[1].first.track->id, first.track->id);

  time.ms += 1000;
  report(p, R"({"on":false})");
  ASSERT_EQ(media->shown.size(), 3u);
  EXPECT_EQ(media->shown[2].first, shell::MediaShown{}) << "stopped, no track";
}

// A page that changes its song every 25 ms for 10 s: the controls are
// updated four times a second, the first change at once, and the last song
// is the one shown.
TEST(DesktopMedia, FastChangesAreShownFourTimesASecondEndingWithTheLast) {
  Program p;
  ManualTime time;
  time.install(p);
  p.started();
  auto media = p.app.media();
  ASSERT_TRUE(media);
  time.ms = 5000;
  report(p, R"({"on":true,"t":"Song 0","playing":true,"cur":0,"dur":100})");
  ASSERT_EQ(media->shown.size(), 1u) << "the first change at once";
  for (int i = 1; i < 400; ++i) {
    time.ms += 25;
    report(p, R"({"on":true,"t":"Song )" + std::to_string(i) + R"(","playing":true,"cur":0,"dur":100})");
    // Room for a held update's wait to end and reach the loop.
    if (i % 10 == 0) {
      for (int spin = 0; spin < 5000 && media->shown.size() < static_cast<std::size_t>(1 + i / 10); ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        p.app.run_pending();
      }
    }
  }
  time.ms += 250;
  p.app.settle();
  EXPECT_GE(media->shown.size(), 40u);
  EXPECT_LE(media->shown.size(), 41u) << "400 changes in 10 s";
  EXPECT_EQ(media->shown.back().first.track->title, "Song 399");
}

TEST(DesktopMedia, ButtonsDriveThePageAsTheTrayDoes) {
  Program p;
  p.started();
  auto media = p.app.media();
  ASSERT_TRUE(media);
  auto main = p.app.fake_window("main");
  const auto sent = [&] {
    p.app.run_pending();
    return main->evals();
  };
  const auto count = [&](const std::string& script) {
    auto all = sent();
    return std::count(all.begin(), all.end(), script);
  };
  const std::string toggle = lumora::remote_command_script("toggle"), next = lumora::remote_command_script("next");

  media->press(MediaButton::play_pause);
  EXPECT_EQ(count(toggle), 0) << "nothing to play yet";

  report(p, R"({"on":true,"t":"Song","playing":true,"cur":1,"dur":100})");
  media->press(MediaButton::play);
  EXPECT_EQ(count(toggle), 0) << "play while playing sends nothing";
  media->press(MediaButton::pause);
  EXPECT_EQ(count(toggle), 1);
  EXPECT_EQ(media->shown.back().first.playback, MediaPlayback::playing) << "the shown state waits for the page";
  media->press(MediaButton::next);
  EXPECT_EQ(count(next), 1);

  // Raise shows the hidden window and leaves away mode.
  EXPECT_FALSE(main->user_close());
  EXPECT_FALSE(*main->is_visible());
  media->press(MediaButton::raise);
  EXPECT_TRUE(*main->is_visible());
  EXPECT_FALSE(lumora::away_mode);
}

// The program's own once-a-second check shows a page that went quiet while
// playing as paused, at the song's extrapolated place.
TEST(DesktopMedia, APageThatGoesQuietIsShownPausedByTheProgramsOwnCheck) {
  Program p;
  std::atomic<std::int64_t> seconds{0};
  auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(p.app.stop_signal()));
  clock->now = [&seconds] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds.load()); };
  p.app.manage(clock);
  p.started();
  auto media = p.app.media();
  ASSERT_TRUE(media);
  report(p, R"({"on":true,"t":"Song","a":"Artist","playing":true,"cur":10,"dur":200})");
  ASSERT_EQ(media->shown.size(), 1u);

  seconds = 11;  // ten times the page's period without a word
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (media->shown.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.app.run_pending();
  }
  ASSERT_EQ(media->shown.size(), 2u) << "the check never ran";
  EXPECT_EQ(media->shown[1].first.playback, MediaPlayback::paused);
  EXPECT_EQ(media->shown[1].first.track->title, "Song");
  EXPECT_FALSE(media->shown[1].second);
  p.app.shutdown();
}

TEST(DesktopMedia, WithoutControlsTheProgramRunsAsBefore) {
  Program p;
  p.app.no_media_controls();
  p.started();
  EXPECT_FALSE(p.app.media());
  auto r = p.app.invoke("main", service(), "lm_now", R"({"p":{"on":true,"t":"Song","playing":true}})");
  EXPECT_TRUE(r);
  auto state = p.app.invoke("mini", p.page("mini.html"), "mini_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["t"], "Song");
}

}  // namespace
