// The activity object sent to Discord, byte for byte, for a table of reports.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "presence.hpp"
#include "presence_report.hpp"

namespace lumora::discord {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
// Also written out by hand in kSmall and activity(), so a change here must be made there too.
constexpr const char* kOrigin = "https://music.example";

// The report that the cases start from. It has all that a full activity needs, and the fractions
// in cur and dur show how times are cut to whole seconds.
NowPlaying playing() {
  NowPlaying r;
  r.on = r.discord = r.playing = true;
  r.app = "42";
  r.t = "Title";
  r.a = "Artist";
  r.al = "Album";
  r.art = "https://img.example/a.jpg";
  r.cur = 30.7;
  r.dur = 200.2;
  return r;
}

const std::string kSmall =
    R"("small_image":"https://music.example/icons/icon-192.png","small_text":"Lumora")";

// The whole activity, from its parts; every key in byte order.
std::string activity(const std::string& large, const std::string& details, const std::string& state,
                     const std::string& timestamps, bool status = true) {
  // Built as text, so the keys must be kept in sorted order by hand. Without `status` the whole
  // member goes, its comma included.
  return R"({"assets":{)" + large + kSmall +
         R"(},"buttons":[{"label":"Open Lumora","url":"https://music.example"}],"details":")" + details +
         R"(","instance":false,"state":")" + state + "\"," + (status ? R"("status_display_type":2,)" : "") +
         R"("timestamps":{)" + timestamps + R"(},"type":2})";
}

std::string large(const std::string& image, const std::string& text) {
  // Ends with a comma because kSmall follows directly; a case without a cover passes "" instead,
  // and the object stays valid.
  return R"("large_image":")" + image + R"(","large_text":")" + text + "\",";
}

const std::string kCover = "https://img.example/a.jpg";
// start is kNow less cur in whole seconds, 1700000000 - 30, as 30.7 is not rounded up; end is
// start + 200, from a dur of 200.2.
const std::string kTimes = R"("end":1700000170,"start":1699999970)";

TEST(ActivityJson, ByteForByteForATableOfReports) {
  const std::string url256 = "https://" + std::string(248, 'c');
  const std::string url257 = url256 + "c";
  const std::string title130(130, 't');
  struct Case {
    const char* name;
    std::function<void(NowPlaying&)> change;
    std::string json;
  };
  // Texts are trimmed, cut to 128 and padded with spaces to two characters: a title of one space
  // becomes empty, then two spaces. An empty artist turns into "Lumora" but a blank one does not,
  // as emptiness is judged before trimming. An empty album takes the cleaned title. end needs a
  // dur above 1: 1.0 gives none, 1.5 gives start + 1. A dur of 1e300 stops at the largest signed
  // 64-bit value instead of overflowing, and a negative or NaN cur counts as 0.
  const std::vector<Case> cases = {
      {"plain", [](NowPlaying&) {}, activity(large(kCover, "Album"), "Title", "Artist", kTimes)},
      {"title trimmed", [](NowPlaying& r) { r.t = " \xc2\xa0Title\xe3\x80\x80 "; },
       activity(large(kCover, "Album"), "Title", "Artist", kTimes)},
      {"title cut to 128", [&](NowPlaying& r) { r.t = title130; },
       activity(large(kCover, "Album"), std::string(128, 't'), "Artist", kTimes)},
      {"one-space title, no album: two spaces twice", [](NowPlaying& r) { r.t = " ", r.al = ""; },
       activity(large(kCover, "  "), "  ", "Artist", kTimes)},
      {"one-letter artist padded", [](NowPlaying& r) { r.a = "X"; },
       activity(large(kCover, "Album"), "Title", "X ", kTimes)},
      {"empty artist", [](NowPlaying& r) { r.a = ""; }, activity(large(kCover, "Album"), "Title", "Lumora", kTimes)},
      {"blank artist is not empty", [](NowPlaying& r) { r.a = "   "; },
       activity(large(kCover, "Album"), "Title", "  ", kTimes)},
      {"empty album: the cleaned title", [](NowPlaying& r) { r.t = " Title ", r.al = ""; },
       activity(large(kCover, "Title"), "Title", "Artist", kTimes)},
      {"album trimmed", [](NowPlaying& r) { r.al = "\tAlbum\n"; },
       activity(large(kCover, "Album"), "Title", "Artist", kTimes)},
      {"cover of 256 bytes", [&](NowPlaying& r) { r.art = url256; },
       activity(large(url256, "Album"), "Title", "Artist", kTimes)},
      {"cover of 257 bytes", [&](NowPlaying& r) { r.art = url257; }, activity("", "Title", "Artist", kTimes)},
      {"cover of just the scheme", [](NowPlaying& r) { r.art = "https://"; },
       activity(large("https://", "Album"), "Title", "Artist", kTimes)},
      {"http cover", [](NowPlaying& r) { r.art = "http://img.example/a.jpg"; }, activity("", "Title", "Artist", kTimes)},
      {"upper-case scheme", [](NowPlaying& r) { r.art = "HTTPS://img.example/a.jpg"; },
       activity("", "Title", "Artist", kTimes)},
      {"data cover", [](NowPlaying& r) { r.art = "data:image/png;base64,AAAA"; }, activity("", "Title", "Artist", kTimes)},
      {"no cover", [](NowPlaying& r) { r.art = ""; }, activity("", "Title", "Artist", kTimes)},
      {"dur 0", [](NowPlaying& r) { r.dur = 0; }, activity(large(kCover, "Album"), "Title", "Artist", R"("start":1699999970)")},
      {"dur 1.0", [](NowPlaying& r) { r.dur = 1.0; },
       activity(large(kCover, "Album"), "Title", "Artist", R"("start":1699999970)")},
      {"dur 1.5", [](NowPlaying& r) { r.dur = 1.5; },
       activity(large(kCover, "Album"), "Title", "Artist", R"("end":1699999971,"start":1699999970)")},
      {"huge dur", [](NowPlaying& r) { r.dur = 1e300; },
       activity(large(kCover, "Album"), "Title", "Artist", R"("end":9223372036854775807,"start":1699999970)")},
      {"negative cur", [](NowPlaying& r) { r.cur = -12.5, r.dur = 0; },
       activity(large(kCover, "Album"), "Title", "Artist", R"("start":1700000000)")},
      {"NaN cur", [](NowPlaying& r) { r.cur = std::nan(""), r.dur = 0; },
       activity(large(kCover, "Album"), "Title", "Artist", R"("start":1700000000)")},
      {"position far beyond the clock: negative times", [](NowPlaying& r) { r.cur = 5e18, r.dur = 10; },
       activity(large(kCover, "Album"), "Title", "Artist", R"("end":-4999999998299999990,"start":-4999999998300000000)")},
      {"quotes, backslash and control characters escaped", [](NowPlaying& r) { r.t = "Say \"hi\"\\\x01 now"; },
       activity(large(kCover, "Album"), R"(Say \"hi\"\\\u0001 now)", "Artist", kTimes)},
      {"non-ASCII kept as UTF-8", [](NowPlaying& r) { r.a = "Bj\xc3\xb6rk \xe5\xae\x87\xe5\xa4\x9a\xe7\x94\xb0"; },
       activity(large(kCover, "Album"), "Title", "Bj\xc3\xb6rk \xe5\xae\x87\xe5\xa4\x9a\xe7\x94\xb0", kTimes)},
  };
  for (const auto& c : cases) {
    // A fresh report for each case, so that no change carries over to the next.
    NowPlaying r = playing();
    c.change(r);
    auto p = presence_for(r, kNow);
    // presence_for can answer with no presence, and *p is read below.
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(to_compact_json(activity_json(*p, kOrigin, true)), c.json) << c.name;
  }
}

TEST(ActivityJson, RetryFormLeavesOutOnlyTheStatusDisplayType) {
  // Passing false drops status_display_type; the expected text comes from the same helper as the
  // full form, so any other difference between the two shows up.
  auto p = presence_for(playing(), kNow);
  EXPECT_EQ(to_compact_json(activity_json(*p, kOrigin, false)),
            activity(large(kCover, "Album"), "Title", "Artist", kTimes, false));
}

TEST(ActivityJson, OriginIsUsedExactlyForTheButtonAndTheSmallImage) {
  auto p = presence_for(playing(), kNow);
  // A plain http origin with a port goes through as it stands: the https rule is for covers, not
  // for the origin. The icon's path is put straight behind it, so the origin carries no final
  // slash.
  auto a = activity_json(*p, "http://localhost:8787", true);
  EXPECT_EQ(a["buttons"][0]["url"], "http://localhost:8787");
  EXPECT_EQ(a["assets"]["small_image"], "http://localhost:8787/icons/icon-192.png");
}

}  // namespace
}  // namespace lumora::discord
