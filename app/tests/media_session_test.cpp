/*
 * Feeds MediaSession reports and ticks with invented time points, so ten quiet seconds cost no
 * waiting and no page or desktop is needed. Each call returns what changed (status, track, a
 * jump), while state() keeps the result for the next comparison. The position is worked out from
 * the last report and the time passed since. Button commands are only translated into page verbs;
 * the state moves when the page reports again.
 */
#include "media_session.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumora {
namespace {

using namespace std::chrono_literals;
using T = MediaSession::Clock::time_point;

// Positions and lengths are in seconds, while the session answers in microseconds. Artist and
// album are fixed, so the title alone tells two songs apart, and both covers are set so that a
// test can clear the large one to reach the small one.
NowPlaying song(const std::string& title, bool playing, double cur, double dur = 200) {
  NowPlaying r;
  r.on = true;
  r.t = title;
  r.a = "Artist";
  r.al = "Album";
  r.art = "https://music.example/cover.jpg";
  r.small = "https://music.example/small.jpg";
  r.playing = playing;
  r.cur = cur;
  r.dur = dur;
  return r;
}

// Each step: a report (or a quiet tick) at a second, and what it must change.
struct Step {
  // Counted from the start of the run, not from the previous step.
  int at_ms;
  std::optional<NowPlaying> report;  // none: a tick
  bool status, track;
  // The new position in microseconds when a jump must be announced; empty when there is none.
  std::optional<std::int64_t> seeked;
  MediaStatus then;
};

// One session lives through all the steps, so each expectation depends on the reports before it.
// The checks go on after a failure, which is why each message carries the name and the step.
void run(const char* name, const std::vector<Step>& steps) {
  MediaSession s;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    const T now = T{} + std::chrono::milliseconds(st.at_ms);
    const MediaChanges c = st.report ? s.report(*st.report, now) : s.tick(now);
    EXPECT_EQ(c.status, st.status) << name << ", step " << i;
    EXPECT_EQ(c.track, st.track) << name << ", step " << i;
    EXPECT_EQ(c.seeked, st.seeked) << name << ", step " << i;
    EXPECT_EQ(s.state().status, st.then) << name << ", step " << i;
  }
}

TEST(MediaSession, OnlyRealChangesGoOut) {
  const auto P = MediaStatus::playing, Z = MediaStatus::paused, S = MediaStatus::stopped;
  // 11 at 1 s predicts 12 at 2 s, and 12.4 arrives; that predicts 13.4 at 3 s, and 12.9 arrives.
  // Drifts of about half a second must not count as seeks.
  run("the first report, then the page's heartbeat",
      {{0, song("A", true, 10), true, true, {}, P}, {1000, song("A", true, 11), false, false, {}, P},
       {2000, song("A", true, 12.4), false, false, {}, P}, {3000, song("A", true, 12.9), false, false, {}, P}});
  // 10 at 0 s predicts 11 a second later, so 41 is a jump of 30 s. The seek carries the new place,
  // 41 s, not the distance; 42 at 2 s then fits again.
  run("a 30 s jump is one seek",
      {{0, song("A", true, 10), true, true, {}, P}, {1000, song("A", true, 41), false, false, 41'000'000, P},
       {2000, song("A", true, 42), false, false, {}, P}});
  // While paused the expected position stands still, so 11 reported again 29 s later is no seek,
  // and playing resumes from there.
  run("pausing changes the status only, and the position stays",
      {{0, song("A", true, 10), true, true, {}, P}, {1000, song("A", false, 11), true, false, {}, Z},
       {30000, song("A", false, 11), false, false, {}, Z}, {31000, song("A", true, 11), true, false, {}, P}});
  // The position falls from 150 to 0, but the track change already implies that, so no seek goes
  // with it.
  run("a new title is a new track, without a seek",
      {{0, song("A", true, 150), true, true, {}, P}, {1000, song("B", true, 0), false, true, {}, P}});
  run("{on:false} stops, and only once",
      {{0, song("A", true, 10), true, true, {}, P}, {1000, NowPlaying{}, true, true, {}, S},
       {2000, NowPlaying{}, false, false, {}, S}});
  // The limit is inclusive: 9 s of silence changes nothing, 10 s pauses, and the tick at 20 s does
  // not announce it again.
  run("a page quiet for ten seconds is shown paused",
      {{0, song("A", true, 10), true, true, {}, P}, {9000, {}, false, false, {}, P}, {10000, {}, true, false, {}, Z},
       {20000, {}, false, false, {}, Z}});
  run("a paused page never goes quiet", {{0, song("A", false, 10), true, true, {}, Z}, {60000, {}, false, false, {}, Z}});
}

TEST(MediaSession, TrackIdentityLengthCoverAndPosition) {
  MediaSession s;
  const T t0{};
  s.report(song("A", true, 10, 200), t0);
  // A copy, because later reports replace the track and its id is compared below.
  const auto first = *s.state().track;
  EXPECT_EQ(first.length_us, 200'000'000);
  EXPECT_EQ(first.art, "https://music.example/cover.jpg");
  EXPECT_EQ(first.id.rfind("/com/lumora/desktop/track/", 0), 0u) << first.id;
  EXPECT_EQ(s.position_us(t0 + 2500ms), 12'500'000) << "extrapolated while playing";
  // 10 s plus 1000 s would be 1010 s; the position is held at the 200 s length.
  EXPECT_EQ(s.position_us(t0 + 1000s), 200'000'000) << "never past the end";

  // 11 s at one second later fits the playing position, so only the album differs.
  auto other_album = song("A", true, 11, 200);
  other_album.al = "Live";
  EXPECT_TRUE(s.report(other_album, t0 + 1s).track);
  EXPECT_NE(s.state().track->id, first.id) << "title, artist and album make the song";

  // A duration of 0 means the length is unknown, so the track has none instead of a length of
  // zero.
  auto no_duration = song("C", false, 5, 0);
  no_duration.art.clear();
  s.report(no_duration, t0 + 2s);
  EXPECT_FALSE(s.state().track->length_us) << "no duration, no length";
  EXPECT_EQ(s.state().track->art, "https://music.example/small.jpg") << "the small cover when there is no other";
  EXPECT_EQ(s.position_us(t0 + 60s), 5'000'000) << "paused: where it stopped";

  auto same = song("C", false, 5, 0);
  same.art.clear();
  EXPECT_FALSE(s.report(same, t0 + 3s).any());
}

TEST(MediaSession, ButtonsSendTheRemoteVerbsOnlyWhenTheyWouldChangeSomething) {
  struct Case {
    const char* name;
    // Empty means the page has not reported at all; a default NowPlaying is a report that nothing
    // is on. Neither may produce a verb.
    std::optional<NowPlaying> state;
    MediaCommand command;
    std::optional<std::string_view> verb;
  };
  // Play and pause share the one verb "toggle", so the current status decides: sending it for play
  // while already playing would pause the song.
  const std::vector<Case> cases = {
      {"play while playing", song("A", true, 1), MediaCommand::play, {}},
      {"play while paused", song("A", false, 1), MediaCommand::play, "toggle"},
      {"pause while paused", song("A", false, 1), MediaCommand::pause, {}},
      {"pause while playing", song("A", true, 1), MediaCommand::pause, "toggle"},
      {"stop is pause", song("A", true, 1), MediaCommand::stop, "toggle"},
      {"play-pause", song("A", false, 1), MediaCommand::play_pause, "toggle"},
      {"next", song("A", true, 1), MediaCommand::next, "next"},
      {"previous", song("A", true, 1), MediaCommand::previous, "prev"},
      {"raise is no page verb", song("A", true, 1), MediaCommand::raise, {}},
      {"nothing to play", std::nullopt, MediaCommand::play_pause, {}},
      {"nothing to skip", NowPlaying{}, MediaCommand::next, {}},
  };
  for (const auto& c : cases) {
    MediaSession s;
    if (c.state) s.report(*c.state, T{});
    const MediaState before = s.state();
    EXPECT_EQ(s.verb_for(c.command), c.verb) << c.name;
    EXPECT_EQ(s.state(), before) << c.name << ": the state waits for the page's report";
  }
}

TEST(MediaSession, ChangesOfOneTurnGoOutTogether) {
  // The fields are status, track and jump. A flag once set survives a later merge where it is
  // false, and the jump goes from none to 5 to 7.
  MediaChanges a{true, false, {}}, b{false, true, 5}, c{false, false, 7};
  a.merge(b);
  a.merge(c);
  EXPECT_TRUE(a.status);
  EXPECT_TRUE(a.track);
  EXPECT_EQ(a.seeked, 7) << "the latest jump";
  EXPECT_FALSE(MediaChanges{}.any());
}

}  // namespace
}  // namespace lumora
