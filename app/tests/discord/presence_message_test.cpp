// From a now-playing report to the worker's message; the sameness rule; text
// cleaning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "presence.hpp"
#include "presence_report.hpp"

namespace lumora::discord {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Passed to presence_for in place of a real clock, so the expected start and end times can be
// written as exact offsets from it.
constexpr std::int64_t kNow = 1'700'000'000;

// This baseline passes every check in presence_for, so a test that changes one field sees the
// effect of that field alone. The fractions in cur and dur make a wrong rounding visible.
NowPlaying playing() {
  NowPlaying r;
  r.on = r.discord = r.playing = true;
  r.app = "1234567890";
  r.t = "Title";
  r.a = "Artist";
  r.al = "Album";
  r.art = "https://img.example/a.jpg";
  r.small = "https://img.example/s.jpg";
  r.cur = 30.7;
  r.dur = 200.2;
  return r;
}

TEST(PresenceFor, CopiesTheFieldsOfAPlayingReport) {
  auto m = presence_for(playing(), kNow);
  ASSERT_TRUE(m);
  // Seconds are cut, not rounded: 30.7 gives 30 and 200.2 gives 200, so start is 1699999970 and
  // end is 1700000170. The small image of the report has no place in the message.
  EXPECT_EQ(*m, (DiscordPresence{"1234567890", "Title", "Artist", "Album", "https://img.example/a.jpg",
                                 kNow - 30, kNow - 30 + 200}));
}

TEST(PresenceFor, ClearsUnlessPlayingAllowedWithANumericAppAndATitle) {
  struct Case {
    const char* why;
    void (*change)(NowPlaying&);
  };
  const std::vector<Case> cases = {
      {"not on", [](NowPlaying& r) { r.on = false; }},
      {"discord switched off", [](NowPlaying& r) { r.discord = false; }},
      {"paused", [](NowPlaying& r) { r.playing = false; }},
      {"no app", [](NowPlaying& r) { r.app = ""; }},
      {"letter", [](NowPlaying& r) { r.app = "12a4"; }},
      {"space", [](NowPlaying& r) { r.app = "12 4"; }},
      {"leading space", [](NowPlaying& r) { r.app = " 124"; }},
      {"minus", [](NowPlaying& r) { r.app = "-124"; }},
      {"plus", [](NowPlaying& r) { r.app = "+124"; }},
      {"fullwidth digits", [](NowPlaying& r) { r.app = "\xef\xbc\x91\xef\xbc\x92"; }},
      {"no title", [](NowPlaying& r) { r.t = ""; }},
  };
  // Each case starts from a fresh playing report, so one change can't hide behind another.
  for (const auto& c : cases) {
    NowPlaying r = playing();
    c.change(r);
    EXPECT_EQ(presence_for(r, kNow), std::nullopt) << c.why;
  }
  NowPlaying spaces = playing();
  spaces.t = " ";
  EXPECT_TRUE(presence_for(spaces, kNow)) << "a title of spaces is not empty";
}

// Start is now minus the whole seconds of cur, where a negative or NaN cur counts as 0. End is
// start plus the whole seconds of dur, or 0 for no end when dur is NaN or not above 1.
TEST(PresenceFor, StartAndEndSaturateInsteadOfOverflowing) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // 2^63 is the first double beyond the int64 range, so converting it directly would be undefined.
  // The next double below it still fits.
  const double two63 = 9223372036854775808.0;
  const double below_two63 = std::nextafter(two63, 0.0);  // 2^63 - 1024
  struct Case {
    double cur, dur;
    std::int64_t start, end;
  };
  // With cur 10.9 and dur -3, start is kNow - 10 and end is 0. With cur 0 and dur 2^63, kNow plus
  // the capped length would overflow, so end stops at kMax.
  const std::vector<Case> cases = {
      {0, 0, kNow, 0},
      {0, 1.0, kNow, 0},
      {0, 1.5, kNow, kNow + 1},
      {0, 2.99, kNow, kNow + 2},
      {-5, 10, kNow, kNow + 10},
      {-inf, nan, kNow, 0},
      {nan, 10, kNow, kNow + 10},
      {10.9, -3, kNow - 10, 0},
      {two63, 0, kNow - kMax, 0},
      {inf, 0, kNow - kMax, 0},
      {1e300, inf, kNow - kMax, kNow},  // (now - max) + max: no overflow either way
      {below_two63, 0, kNow - 9223372036854774784, 0},
      {0, two63, kNow, kMax},
      {0, 1e300, kNow, kMax},
      {0, inf, kNow, kMax},
      {0, below_two63, kNow, kMax},  // now + (2^63 - 1024) passes the maximum
  };
  for (const auto& c : cases) {
    NowPlaying r = playing();
    r.cur = c.cur;
    r.dur = c.dur;
    auto m = presence_for(r, kNow);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, c.start) << "cur " << c.cur << " dur " << c.dur;
    EXPECT_EQ(m->end, c.end) << "cur " << c.cur << " dur " << c.dur;
  }
}

TEST(PresenceFor, ClockBeforeTheEpochCountsAsZero) {
  NowPlaying r = playing();
  r.cur = 5;
  r.dur = 0;
  // The clock of -100 is raised to 0 before the position of 5 is taken off, so the start itself
  // may still be negative.
  EXPECT_EQ(presence_for(r, -100)->start, -5);
}

TEST(SameAsShown, ComparesTitleArtistAndTimesInThreeSecondSteps) {
  DiscordPresence base{"1", "T", "A", "Al", "https://x/y", 300, 600};
  // Changes a copy, so base stays the reference for all cases. Returning a PresenceMessage lets
  // std::nullopt stand in the same columns for a clear.
  auto with = [&](auto change) {
    DiscordPresence p = base;
    change(p);
    return PresenceMessage(p);
  };
  struct Case {
    const char* why;
    PresenceMessage pending, last;
    bool same;
  };
  // Times match when their integer quotients by 3 match: 300 and 302 both give 100, while 303
  // gives 101 and 299 gives 99. Two times only one second apart can therefore differ.
  const std::vector<Case> cases = {
      {"identical", base, base, true},
      {"start jitter within a step", with([](auto& p) { p.start = 302; }), base, true},
      {"start in the next step", with([](auto& p) { p.start = 303; }), base, false},
      {"start in the previous step", with([](auto& p) { p.start = 299; }), base, false},
      {"end in the next step", with([](auto& p) { p.end = 603; }), base, false},
      {"end none vs 2 (both step 0)", with([](auto& p) { p.end = 0; }), with([](auto& p) { p.end = 2; }), true},
      {"negative start truncates toward zero", with([](auto& p) { p.start = -2; }), with([](auto& p) { p.start = 2; }), true},
      {"title", with([](auto& p) { p.details = "U"; }), base, false},
      {"artist", with([](auto& p) { p.state = "B"; }), base, false},
      {"app, album and cover are not compared",
       with([](auto& p) { p.client_id = "2", p.large_text = "x", p.large_image = "y"; }), base, true},
      {"clear vs nothing", std::nullopt, std::nullopt, true},
      {"clear vs shown", std::nullopt, base, false},
      {"presence vs nothing", base, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_as_shown(c.pending, c.last), c.same) << c.why;
}

TEST(CleanActivityText, TrimsUnicodeWhiteSpaceCutsAt128CharactersAndPadsToTwo) {
  const std::string e_acute = "\xc3\xa9", emoji = "\xf0\x9f\x8e\xb5", fffd = "\xef\xbf\xbd";
  // Repeats whole characters, so n counts characters: 130 copies of the two-byte accented e are
  // 260 bytes.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in, out;
  };
  // Trimming comes first, then the cut, then the padding. The 127 z case has 129 characters, and
  // the space that ends up last after the cut stays because nothing trims again. A truncated
  // sequence becomes one replacement character, which then needs one space to reach two. The
  // literal with \xff is split because the hex escape would otherwise take in the b.
  const std::vector<Case> cases = {
      {"  Song  ", "Song"},
      {"\t\n\v\f\rSong\r\n", "Song"},
      {"\xc2\xa0Song\xc2\xa0", "Song"},                    // no-break space
      {"\xe3\x80\x80Song\xe3\x80\x80", "Song"},            // ideographic space
      {"\xe2\x80\xa8Song\xe2\x80\xa9", "Song"},            // line and paragraph separators
      {"\xc2\x85\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9fSong", "Song"},
      {"\xe2\x80\x8bSong", "\xe2\x80\x8bSong"},            // zero-width space is not White_Space
      {"A  B", "A  B"},
      {"", "  "},
      {" ", "  "},
      {"\xe3\x80\x80", "  "},
      {"a", "a "},
      {e_acute, e_acute + " "},
      {repeat("x", 130), repeat("x", 128)},
      {repeat(e_acute, 130), repeat(e_acute, 128)},  // characters, not bytes
      {repeat(emoji, 129), repeat(emoji, 128)},
      {" " + repeat("y", 128) + " ", repeat("y", 128)},  // trimmed before cutting
      {repeat("z", 127) + " " + "z", repeat("z", 127) + " "},
      {"a\xff" "b", "a" + fffd + "b"},             // invalid bytes never pass through
      {"\xe2\x82", fffd + " "},                    // truncated sequence
      {"\xed\xa0\x80", fffd + fffd + fffd},        // a surrogate is not a scalar value
      {"\xc0\xaf", fffd + fffd},                   // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(clean_activity_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lumora::discord
