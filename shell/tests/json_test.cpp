#include "shell/json.hpp"

#include <gtest/gtest.h>

TEST(StrictJson, RefusesAKeyGivenTwiceAtAnyDepth) {
  EXPECT_FALSE(shell::parse_json_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(shell::parse_json_strict(R"({"p":{"t":"x","t":"y"}})"));
  EXPECT_FALSE(shell::parse_json_strict(R"([{"k":1},{"k":2,"k":3}])"));
  EXPECT_TRUE(shell::parse_json_strict(R"([{"k":1},{"k":2}])"));
  // A key repeats only within one object; the same name in a nested or neighbouring object is
  // fine.
  EXPECT_TRUE(shell::parse_json_strict(R"({"a":{"a":{"a":1}}})"));
}

TEST(StrictJson, RefusesBrokenTextAndKeepsOrder) {
  EXPECT_FALSE(shell::parse_json_strict("{"));
  EXPECT_FALSE(shell::parse_json_strict(""));
  EXPECT_FALSE(shell::parse_json_strict("{} trailing"));
  auto v = shell::parse_json_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"z":1,"a":2})");
}

// Past max_object_keys an object is refused, at any depth (Json's ordered
// map looks keys up by a linear scan); an array is not limited by its length.
TEST(StrictJson, RefusesAnObjectWithMoreKeysThanTheLimit) {
  // object_of(2) gives {"k0":0,"k1":0}: distinct keys, so only their number can cause a refusal.
  auto object_of = [](std::size_t keys) {
    std::string o = "{";
    for (std::size_t i = 0; i < keys; ++i) o += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return o + "}";
  };
  auto array_of = [](std::size_t n, const std::string& item) {
    std::string a = "[";
    for (std::size_t i = 0; i < n; ++i) a += (i ? "," : "") + item;
    return a + "]";
  };
  const std::size_t limit = shell::max_object_keys;
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"as many keys as allowed", object_of(limit), true},
      {"one key too many", object_of(limit + 1), false},
      {"200 000 keys", object_of(200000), false},
      {"too many deep inside", R"({"a":{"b":)" + object_of(limit + 1) + "}}", false},
      {"many objects at the limit", array_of(4, object_of(limit)), true},
      {"a long array", array_of(4 * limit, "0"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = shell::parse_json_strict(c.text);
    EXPECT_EQ(static_cast<bool>(parsed), c.accepted);
    if (parsed) {
      // The generated texts hold no blanks, so the compact dump must equal the input byte for
      // byte.
      EXPECT_EQ(parsed->dump(), c.text) << "read whole, in order";
    }
  }
}

// Past max_json_depth levels a value is refused as it is read: nlohmann's
// writer and comparison recurse once a level, and a page's 256 KiB message
// can nest 120 000 levels, past any thread's stack.
TEST(StrictJson, RefusesNestingDeeperThanTheLimit) {
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 1; i < depth; ++i) open += R"({"a":)", close += "}";
    return open + "{}" + close;
  };
  const std::size_t limit = shell::max_json_depth;
  const struct {
    const char* what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"arrays as deep as allowed", arrays(limit), true},
      {"arrays one level too deep", arrays(limit + 1), false},
      {"objects as deep as allowed", objects(limit), true},
      {"objects one level too deep", objects(limit + 1), false},
      {"too deep below a wide first level", "[0,{}," + arrays(limit) + "]", false},
      {"120 000 levels", arrays(120000), false},
      {"many values side by side at the limit", "[" + arrays(limit - 1) + "," + arrays(limit - 1) + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = shell::parse_json_strict(c.text);
    ASSERT_EQ(static_cast<bool>(parsed), c.accepted);
    if (parsed) {
      EXPECT_EQ(parsed->dump(), c.text) << "read whole";
    }
  }
}
