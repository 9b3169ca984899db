/*
 * Checks which page addresses a grant table takes as built in, and which combinations of command,
 * window and page it allows. Each test builds its own table from the same two grants, so no case
 * depends on another.
 */
#include "shell/grants.hpp"

#include <gtest/gtest.h>

namespace {

shell::GrantTable table() {
  // With its empty origin, "own" stays closed to remote pages, even to the origin that "cmd" is
  // granted to.
  return shell::GrantTable({{"cmd", "main", true, "https://svc.example"}, {"own", "main", true, ""}},
                           "lumora://pages.localhost");
}

TEST(GrantTable, BuiltinPagesAreKnownByTheirWholeOrigin) {
  auto t = table();
  EXPECT_TRUE(t.is_builtin_page("lumora://pages.localhost/index.html"));
  EXPECT_TRUE(t.is_builtin_page("LUMORA://PAGES.localhost/mini.html?x"));
  EXPECT_FALSE(t.is_builtin_page("http://pages.localhost/index.html"));
  EXPECT_FALSE(t.is_builtin_page("lumora://pages.localhost.evil/index.html"));
  EXPECT_FALSE(t.is_builtin_page("lumora://evil.pages.localhost/index.html"));
  EXPECT_FALSE(t.is_builtin_page("lumora://pages.localhost:81/index.html"));
  EXPECT_FALSE(t.is_builtin_page("not a url"));
}

TEST(GrantTable, RemotePatternIsSchemeHostAndPort) {
  auto t = table();
  EXPECT_TRUE(t.allows("cmd", "main", "https://svc.example/"));
  // 443 is the default port of https, so writing it out names the same origin, while 8443 names
  // another. Path, query and fragment play no part.
  EXPECT_TRUE(t.allows("cmd", "main", "https://svc.example:443/deep/path?q#f"));
  EXPECT_FALSE(t.allows("cmd", "main", "http://svc.example/"));
  EXPECT_FALSE(t.allows("cmd", "main", "https://svc.example:8443/"));
  EXPECT_FALSE(t.allows("cmd", "main", "https://sub.svc.example/"));
  EXPECT_FALSE(t.allows("cmd", "mini", "https://svc.example/"));
  EXPECT_FALSE(t.allows("own", "main", "https://svc.example/"));
  EXPECT_TRUE(t.allows("own", "main", "lumora://pages.localhost/index.html"));
  EXPECT_FALSE(t.allows("other", "main", "lumora://pages.localhost/index.html"));
  EXPECT_FALSE(t.allows("cmd", "main", ""));
}

}  // namespace
