// The single-instance hand-over message: what encodes, and that decode takes
// back exactly that and refuses everything else without trusting its sizes.
#include "../src/common/instance_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using shell::instance::Handover;
namespace inst = shell::instance;

// Writes the number least significant byte first, whatever the byte order of the machine:
// 0x01020304 becomes the bytes 04 03 02 01. The tests build messages by hand with it, so a change
// of layout in encode and decode together would still be noticed.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
// A text is its length in bytes followed by the bytes themselves, with no terminator: "/cwd" takes
// 4 + 4 = 8 bytes, and an empty text is four zero bytes.
std::string text(const std::string& t) { return u32(static_cast<std::uint32_t>(t.size())) + t; }
// Puts the header before a body: four bytes of magic, the version and the body's size. The size
// written here is the true one, so cases about a wrong header size cut the result, extend it or
// spell out the header themselves.
std::string message(const std::string& body, std::uint32_t version = 1) {
  return "LMHO" + u32(version) + u32(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(InstanceProtocol, GoodHandoversRoundTripByteForByte) {
  const struct {
    const char* name;
    Handover h;
  } cases[] = {
      {"nothing", {}},
      {"a launch at login", {{"--minimized"}, "/home/ann", "launcher-1_TIME42"}},
      {"blanks, quotes and bytes that are not UTF-8", {{"a b", "\"q\"", "\xff\xfe", ""}, "/tmp/dir with space", ""}},
      {"the most arguments", {std::vector<std::string>(inst::max_args, "x"), "/", ""}},
      {"the longest text", {{std::string(inst::max_text, 'a')}, "/", std::string(inst::max_text / 2, 't')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = inst::encode(c.h);
    ASSERT_TRUE(m) << m.error().message;
    // Only the header is passed in, so the total must come from the size field and not from the
    // length of what was handed over.
    auto size = inst::message_size(std::string_view(*m).substr(0, inst::header_size));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, m->size());
    auto back = inst::decode(*m);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.h);
    EXPECT_EQ(*inst::encode(*back), *m);
  }
}

TEST(InstanceProtocol, EncodeRefusesWhatCouldNotBeDecoded) {
  // Each case breaks one limit by the smallest step or hides a NUL; the last keeps every argument
  // at the allowed length and fails on the sum. The explicit lengths 3 and 2 keep the NUL, which a
  // plain literal would end at.
  const struct {
    const char* name;
    Handover h;
  } cases[] = {
      {"too many arguments", {std::vector<std::string>(inst::max_args + 1, "x"), "", ""}},
      {"an argument too long", {{std::string(inst::max_text + 1, 'a')}, "", ""}},
      {"a cwd too long", {{}, std::string(inst::max_text + 1, 'c'), ""}},
      {"a NUL in an argument", {{std::string("a\0b", 3)}, "", ""}},
      {"a NUL in the token", {{}, "", std::string("t\0", 2)}},
      {"too much in all", {std::vector<std::string>(3, std::string(inst::max_text, 'a')), "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(inst::encode(c.h));
  }
}

TEST(InstanceProtocol, DecodeRefusesGarbageAndLyingSizes) {
  // Two texts, an argument count, then the arguments: 8 + 4 + 4 + 15 = 31 bytes.
  const std::string good_body = text("/cwd") + text("") + u32(1) + text("--minimized");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"half a header", "LMHO" + u32(1)},
      {"another magic", "LMHX" + u32(1) + u32(static_cast<std::uint32_t>(good_body.size())) + good_body},
      {"another version", message(good_body, 2)},
      {"a body size over the limit", "LMHO" + u32(1) + u32(0xffffffffu)},
      {"a body shorter than its header says", message(good_body).substr(0, inst::header_size + good_body.size() - 1)},
      {"bytes after the message", message(good_body) + "x"},
      {"bytes after the last argument", message(good_body + "x")},
      {"a huge argument count with nothing behind it", message(text("/") + text("") + u32(0xffffffffu))},
      {"one argument more than the limit", message(text("/") + text("") + u32(inst::max_args + 1))},
      {"an argument count the body does not hold", message(text("/") + text("") + u32(3) + text("a"))},
      {"a text length past the end", message(u32(0x7fffffffu) + "abc")},
      {"a text over the limit",
       message(u32(inst::max_text + 1) + std::string(inst::max_text + 1, 'a') + text("") + u32(0))},
      {"a NUL inside an argument", message(text("/") + text("") + u32(1) + text(std::string("a\0b", 3)))},
      {"no argument count", message(text("/") + text(""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(inst::decode(c.bytes));
  }
  // Every cut of a good message is refused.
  const std::string whole = message(good_body);
  // Accepting the whole message first shows that the refusals below come from the cut. With a
  // 12-byte header it is 43 bytes long, so the cuts run from 0 to 42 bytes.
  ASSERT_TRUE(inst::decode(whole));
  for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(inst::decode(whole.substr(0, n))) << n;
}

TEST(InstanceProtocol, MessageSizeDecidesFromTheHeaderAlone) {
  EXPECT_FALSE(inst::message_size("LMHO"));
  EXPECT_FALSE(inst::message_size("GET / HTTP/1.1\r\n"));
  // The limit counts the header too. A body of max_message bytes would pass it by header_size, so
  // the largest body accepted is max_message - header_size.
  EXPECT_FALSE(inst::message_size("LMHO" + u32(1) + u32(inst::max_message)));
  EXPECT_EQ(*inst::message_size("LMHO" + u32(1) + u32(inst::max_message - inst::header_size)), inst::max_message);
}

}  // namespace
