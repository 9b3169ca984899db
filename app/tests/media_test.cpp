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

// The page address handed to invoke as the caller's, with the slash that the bare origin lacks.
std::string service() { return std::string(lumora::config::service_origin) + "/"; }

// The program's clock at `ms`, which the test moves; a wait on it ends once
// the test has moved it far enough (or the program ends). A wait counts from
// the time its thread last read, as a real clock's would: the test may have
// moved the clock in between.
struct ManualTime {
  std::atomic<std::int64_t> ms{0};
  static std::int64_t& last_read() {
    thread_local std::int64_t read = -1;
    return read;
  }
  void install(Program& p) {
    auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(p.app.stop_signal()));
    clock->now = [this] {
      last_read() = ms.load();
      return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(last_read());
    };
    clock->sleep = [this, &stop = p.app.stop_signal()](std::chrono::milliseconds span) {
      const auto until = (last_read() >= 0 ? last_read() : ms.load()) + span.count();
      while (ms.load() < until)
        if (!stop.wait_for(std::chrono::milliseconds(1))) return false;  // true: the wait passed
      return true;
    };
    p.app.manage(clock);
  }
};

// Runs the loop until `done` (work on other threads goes on meanwhile).
template <class F>
void wait_for(Program& p, F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.app.run_pending();
  }
}

// Sends one report as the page would, then runs the loop, because the controls are updated there
// and not inside the call. The assertion leaves only this helper, so the calling test goes on
// after a failure.
void report(Program& p, const std::string& p_json) {
  auto r = p.app.invoke("main", service(), "lm_now", R"({"p":)" + p_json + "}");
  ASSERT_TRUE(r) << r.error().message;
  p.app.run_pending();
}

TEST(DesktopMedia, ThePagesReportsAreShownOncePerChange) {
  ManualTime time;  // outlives the program, whose threads read it until they are joined
  Program p;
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
  ManualTime time;  // outlives the program, whose threads read it until they are joined
  Program p;
  time.install(p);
  p.started();
  auto media = p.app.media();
  ASSERT_TRUE(media);
  time.ms = 5000;
  report(p, R"({"on":true,"t":"Song 0","playing":true,"cur":0,"dur":100})");
  ASSERT_EQ(media->shown.size(), 1u) << "the first change at once";
  for (int i = 1; i < 400; ++i) {
    time.ms += 25;
    // Straight to the controls: through the bridge, 400 calls at once are
    // over the window's rate (real time there).
    auto record = lumora::decode_now_playing_value(
        shell::Json::parse(R"({"on":true,"t":"Song )" + std::to_string(i) + R"(","playing":true,"cur":0,"dur":100})"));
    ASSERT_TRUE(record);
    lumora::media_report(p.app, *record);
    p.app.run_pending();
    // Room for a held update's wait to end and reach the loop.
    if (i % 10 == 0) wait_for(p, [&] { return media->shown.size() >= static_cast<std::size_t>(1 + i / 10); });
  }
  time.ms += 250;
  wait_for(p, [&] { return media->shown.back().first.track->title == "Song 399"; });
  EXPECT_GE(media->shown.size(), 40u);
  EXPECT_LE(media->shown.size(), 41u) << "400 changes in 10 s";
  EXPECT_EQ(media->shown.back().first.track->title, "Song 399");
}

TEST(DesktopMedia, ButtonsDriveThePageAsTheTrayDoes) {
  Program p;
  lumora::testing::commands_spaced_out(p);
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

// Buttons pressed faster than the page can act: five commands a second
// reach it, the newest waiting for its turn, and toggles keep their parity.
TEST(DesktopMedia, ButtonsFasterThanThePageAreCoalescedToFiveASecond) {
  ManualTime time;  // outlives the program, whose threads read it until they are joined
  Program p;
  time.install(p);
  p.started();
  auto media = p.app.media();
  ASSERT_TRUE(media);
  auto main = p.app.fake_window("main");
  time.ms = 10000;
  report(p, R"({"on":true,"t":"Song","playing":true,"cur":1,"dur":100})");
  const std::string toggle = lumora::remote_command_script("toggle"), next = lumora::remote_command_script("next");
  // Presses at once, then the spacing's end; the commands that reached the page.
  auto after = [&](MediaButton button, int presses, std::size_t expected) {
    const auto before = main->evals().size();
    for (int i = 0; i < presses; ++i) media->press(button);
    time.ms += lumora::page_command_spacing.count();
    wait_for(p, [&] { return main->evals().size() - before >= expected; });
    // Room for one too many to show.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    wait_for(p, [&] { return std::chrono::steady_clock::now() > until; });
    const auto all = main->evals();
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
  };
  struct Case {
    MediaButton button;
    int presses;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {MediaButton::play_pause, 1, {toggle}},
      {MediaButton::play_pause, 2, {toggle, toggle}},
      {MediaButton::play_pause, 3, {toggle}},
      {MediaButton::play_pause, 4, {toggle, toggle}},
      {MediaButton::next, 10, {next, next}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presses);
    time.ms += 1000;
    EXPECT_EQ(after(c.button, c.presses, c.sent.size()), c.sent);
  }
  // A press every 20 ms for 4 s: at most five a second.
  time.ms += 1000;
  const auto before = main->evals().size();
  for (int i = 0; i < 200; ++i) {
    media->press(MediaButton::next);
    time.ms += 20;
    // A waiting command goes at each 200 ms.
    if (i % 10 == 9) wait_for(p, [&] { return main->evals().size() - before >= static_cast<std::size_t>(2 + i / 10); });
  }
  time.ms += 1000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  wait_for(p, [&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(main->evals().size() - before, 21u) << "the first at once, then one each 200 ms";
}

// The program's own once-a-second check shows a page that went quiet while
// playing as paused, at the song's extrapolated place.
TEST(DesktopMedia, APageThatGoesQuietIsShownPausedByTheProgramsOwnCheck) {
  Program p;
  // Atomic because the program's check reads it from its own thread while the test writes it.
  std::atomic<std::int64_t> seconds{0};
  auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(p.app.stop_signal()));
  // Only the time reading is replaced; the other parts of the clock stay real, so the check still
  // wakes at its normal pace while the test decides how late it is.
  clock->now = [&seconds] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds.load()); };
  // Has to be registered before started(), since setup starts the threads that use the clock.
  p.app.manage(clock);
  p.started();
  auto media = p.app.media();
  ASSERT_TRUE(media);
  report(p, R"({"on":true,"t":"Song","a":"Artist","playing":true,"cur":10,"dur":200})");
  ASSERT_EQ(media->shown.size(), 1u);

  // The report came at second 0, so the page has now been silent for 11 s, past the limit of ten.
  seconds = 11;  // ten times the page's period without a word
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline uses the real steady clock, because the test's own one stands still at 11. Each
  // round also runs the loop, without which a change found by the check would not reach the
  // controls.
  while (media->shown.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.app.run_pending();
  }
  ASSERT_EQ(media->shown.size(), 2u) << "the check never ran";
  EXPECT_EQ(media->shown[1].first.playback, MediaPlayback::paused);
  EXPECT_EQ(media->shown[1].first.track->title, "Song");
  // Going quiet is a status change only: the song stays at its extrapolated place, so no jump is
  // announced.
  EXPECT_FALSE(media->shown[1].second);
  // The counter is declared after the program and is destroyed before it, while the clock still
  // refers to it, so the program is shut down here, while the counter exists.
  p.app.shutdown();
}

TEST(DesktopMedia, WithoutControlsTheProgramRunsAsBefore) {
  Program p;
  // Comes before started(), because the controls are made during setup.
  p.app.no_media_controls();
  p.started();
  EXPECT_FALSE(p.app.media());
  auto r = p.app.invoke("main", service(), "lm_now", R"({"p":{"on":true,"t":"Song","playing":true}})");
  EXPECT_TRUE(r);
  // The report must still be stored for the mini player, which reads it from the shared state and
  // not from the controls.
  auto state = p.app.invoke("mini", p.page("mini.html"), "mini_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["t"], "Song");
}

}  // namespace
