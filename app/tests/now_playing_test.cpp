#include "now_playing.hpp"

#include <gtest/gtest.h>

namespace {

using lumora::decode_now_playing;
using lumora::NowPlaying;

TEST(NowPlayingDecode, ObjectWithEveryFieldAndUnknownKeys) {
  auto r = decode_now_playing(R"({"on":true,"discord":true,"app":"123","t":"Song","a":"Artist","al":"Album",
    "art":"https://x/a.png","small":"https://x/s.png","playing":true,"cur":12.5,"dur":200,"liked":true,"at":5,
    "extra":{"whatever":[1,2]}})");
  ASSERT_TRUE(r) << r.error().message;
  NowPlaying want{true, true, "123", "Song", "Artist", "Album", "https://x/a.png", "https://x/s.png",
                  true, 12.5, 200.0, true, 5};
  EXPECT_EQ(*r, want);
  EXPECT_EQ(*decode_now_playing("{}"), NowPlaying{});
}

TEST(NowPlayingDecode, ArrayFormInFieldOrder) {
  auto r = decode_now_playing(R"([true,false,"1","T","A"])");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->on);
  EXPECT_EQ(r->t, "T");
  EXPECT_EQ(r->a, "A");
  EXPECT_EQ(r->al, "");
  EXPECT_EQ(r->at, 0);
  auto full = decode_now_playing(R"([true,true,"1","t","a","al","art","sm",true,1.5,2,false,-7])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->small, "sm");
  EXPECT_EQ(full->dur, 2.0);
  EXPECT_EQ(full->at, -7);
  EXPECT_TRUE(decode_now_playing("[]"));
}

TEST(NowPlayingDecode, Rejections) {
  const char* rejected[] = {
      R"({"t":"a","t":"b"})",                     // key given twice
      R"({"zz":1,"zz":2})",                       // even an unknown key given twice
      R"({"on":null})",                           // null is a wrong type
      R"({"t":null})",
      R"({"on":1})",                              // wrong types
      R"({"playing":"true"})",
      R"({"t":5})",
      R"({"cur":"1"})",
      R"({"dur":true})",
      R"({"at":1.5})",                            // at: only integers
      R"({"at":5.0})",
      R"({"at":9223372036854775808})",            // one past int64
      R"({"at":18446744073709551616})",
      R"([true,true,"1","t","a","al","art","sm",true,1,2,false,3,"x"])",  // 14 values
      R"([1])",                                   // array element of the wrong type
      R"("text")",
      R"(null)",
      R"({"t":"unterminated)",
  };
  for (const char* text : rejected) EXPECT_FALSE(decode_now_playing(text)) << text;
}

TEST(NowPlayingDecode, IntegerLimitsOfAt) {
  EXPECT_EQ(decode_now_playing(R"({"at":9223372036854775807})")->at, INT64_MAX);
  EXPECT_EQ(decode_now_playing(R"({"at":-9223372036854775808})")->at, INT64_MIN);
  EXPECT_EQ(decode_now_playing(R"({"cur":1e300,"dur":-0.5})")->cur, 1e300);
}

TEST(NowPlayingCut, FourHundredBytesIsTheLimitAndTheCutCountsCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::string four_byte_150;
  for (int i = 0; i < 150; ++i) four_byte_150 += "\xF0\x9F\x8E\xB5";  // U+1F3B5, 600 bytes
  std::string two_byte_250;
  for (int i = 0; i < 250; ++i) two_byte_250 += "\xC3\xA9";  // 500 bytes, 250 characters
  std::string two_byte_200;
  for (int i = 0; i < 200; ++i) two_byte_200 += "\xC3\xA9";
  const Case cases[] = {
      {std::string(401, 'x'), std::string(200, 'x')},
      {std::string(400, 'x'), std::string(400, 'x')},
      {four_byte_150, four_byte_150},
      {two_byte_250, two_byte_200},
      {"", ""},
  };
  for (const auto& c : cases) {
    NowPlaying r;
    r.app = r.t = r.a = r.al = r.art = r.small = c.in;
    lumora::cut_long_texts(r);
    for (const std::string* field : {&r.app, &r.t, &r.a, &r.al, &r.art, &r.small})
      EXPECT_EQ(*field, c.want) << c.in.size() << " bytes";
  }
}

TEST(NowPlayingJson, ThirteenKeysInFieldOrder) {
  NowPlaying r;
  r.cur = 1.5;
  r.at = 1700000000123;
  EXPECT_EQ(lumora::to_json(r).dump(),
            R"({"on":false,"discord":false,"app":"","t":"","a":"","al":"","art":"","small":"","playing":false,)"
            R"("cur":1.5,"dur":0.0,"liked":false,"at":1700000000123})");
}

}  // namespace
