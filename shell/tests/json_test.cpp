#include "shell/json.hpp"

#include <gtest/gtest.h>

TEST(StrictJson, RefusesAKeyGivenTwiceAtAnyDepth) {
  EXPECT_FALSE(shell::parse_json_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(shell::parse_json_strict(R"({"p":{"t":"x","t":"y"}})"));
  EXPECT_FALSE(shell::parse_json_strict(R"([{"k":1},{"k":2,"k":3}])"));
  EXPECT_TRUE(shell::parse_json_strict(R"([{"k":1},{"k":2}])"));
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
