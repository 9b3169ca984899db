// The frame format, on an in-memory pipe so that exactly what was read shows.
#include <gtest/gtest.h>

#include <string>

#include "fake_discord.hpp"
#include "ipc.hpp"
#include "memory_pipe.hpp"

namespace lumora::discord {
namespace {

using testing::frame_bytes;
using testing::frame_header;
using testing::MemoryPipe;

TEST(WriteFrame, HeaderIsLittleEndianOpcodeAndLengthThenCompactSortedJson) {
  MemoryPipe pipe;
  ASSERT_TRUE(write_frame(pipe, op_handshake, nlohmann::json{{"v", 1}, {"client_id", "1234"}}, testing::no_deadline));
  const std::string payload = R"({"client_id":"1234","v":1})";
  // The explicit lengths are needed because a plain literal would end at its first zero byte. The
  // payload has 26 bytes, so the length field is 1A followed by three zeros.
  std::string expected("\x00\x00\x00\x00", 4);
  expected += static_cast<char>(payload.size());
  expected += std::string("\x00\x00\x00", 3);
  EXPECT_EQ(pipe.written, expected + payload);
}

TEST(WriteFrame, AFailedWriteIsAnError) {
  MemoryPipe pipe;
  pipe.fail_writes = true;
  EXPECT_FALSE(write_frame(pipe, op_frame, nlohmann::json::object(), testing::no_deadline));
}

TEST(CompactJson, KeysInAscendingByteOrderAtEveryLevelAndNoWhitespace) {
  nlohmann::json v = {{"b", 1}, {"a", {{"z", true}, {"Z", nullptr}, {"\xc3\xa9", 2}, {"_", 3}}}, {"B", "x y"}};
  // Upper case sorts before lower case, so B (42) precedes a (61); inside, Z (5A), _ (5F) and z
  // (7A) come before the two-byte letter starting with C3.
  EXPECT_EQ(to_compact_json(v), "{\"B\":\"x y\",\"a\":{\"Z\":null,\"_\":3,\"z\":true,\"\xc3\xa9\":2},\"b\":1}");
}

TEST(CompactJson, InvalidUtf8IsReplacedRatherThanSentOrThrown) {
  // The literal is split because "\xffb" would be read as one longer hex escape. EF BF BD is
  // U+FFFD, the replacement character.
  EXPECT_EQ(to_compact_json(nlohmann::json("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
}

TEST(ReadFrame, ReturnsOpcodeAndParsedPayload) {
  MemoryPipe pipe(frame_bytes(op_frame, std::string_view(R"({"evt":"READY"})")));
  auto f = read_frame(pipe, testing::no_deadline);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->opcode, op_frame);
  EXPECT_EQ(f->payload, nlohmann::json({{"evt", "READY"}}));
}

TEST(ReadFrame, PayloadThatIsNotJsonIsNullNotAnError) {
  // These cover an empty payload, a cut-off object, plain text, valid JSON with something after
  // it, and a string holding invalid UTF-8.
  for (std::string_view bad : {"", "{", "not json", "{\"a\":1}x", "\"\xff\""}) {
    MemoryPipe pipe(frame_bytes(op_frame, bad));
    auto f = read_frame(pipe, testing::no_deadline);
    ASSERT_TRUE(f) << bad;
    EXPECT_TRUE(f->payload.is_null()) << bad;
    // The header's 8 bytes and the whole payload must be gone, or the next read would start in the
    // middle of this frame.
    EXPECT_EQ(pipe.consumed, 8 + bad.size());
  }
}

TEST(ReadFrame, AcceptsExactlyTheLimitAndRefusesOneByteMoreWithoutReadingIt) {
  // The two quotes count towards the limit, so 1,048,574 letters make exactly 1,048,576 bytes.
  std::string big = "\"" + std::string(max_frame_payload - 2, 'a') + "\"";
  ASSERT_EQ(big.size(), 1'048'576u);
  MemoryPipe ok(frame_bytes(op_frame, std::string_view(big)));
  auto f = read_frame(ok, testing::no_deadline);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->payload.get<std::string>().size(), big.size() - 2);

  // The second length is the largest the field can hold; read as a signed number it would be -1
  // and pass a naive comparison. The 64 extra bytes are there so that an attempt to read the
  // payload would show in consumed.
  for (std::uint32_t length : {max_frame_payload + 1, 0xFFFFFFFFu}) {
    MemoryPipe pipe(frame_header(op_frame, length) + std::string(64, 'x'));
    auto too_big = read_frame(pipe, testing::no_deadline);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "frame too big");
    EXPECT_EQ(pipe.consumed, 8u) << "the payload must stay unread";
  }
}

TEST(ReadFrame, CloseFrameFailsAfterConsumingItsPayload) {
  MemoryPipe pipe(frame_bytes(op_close, std::string_view(R"({"code":1000,"message":"bye"})")) +
                  frame_bytes(op_frame, std::string_view("{}")));
  auto f = read_frame(pipe, testing::no_deadline);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "closed by Discord");
  // The close frame's payload is gone: the next frame starts cleanly.
  auto next = read_frame(pipe, testing::no_deadline);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, nlohmann::json::object());
}

TEST(ReadFrame, ShortHeaderOrPayloadIsAnError) {
  // The inputs are an empty stream, 3 of the 8 header bytes, and a full header with 1 of its 2
  // payload bytes.
  for (std::string input : {std::string(), std::string("\x01\x00\x00", 3), frame_bytes(op_frame, std::string_view("{}")).substr(0, 9)}) {
    MemoryPipe pipe(input);
    EXPECT_FALSE(read_frame(pipe, testing::no_deadline)) << input.size();
  }
}

}  // namespace
}  // namespace lumora::discord
