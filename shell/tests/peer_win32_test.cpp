// Who may be at the other end of this user's pipes (single instance, Discord).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "shell/win32/peer.hpp"

namespace shell::win32 {
namespace {

// Access needs three things at once: the same user, an integrity level no lower than ours, and no
// AppContainer. Each refused case breaks just one of them.
TEST(TrustedPeer, SameUserAtOurIntegrityOrAboveAndOutsideAnyAppContainer) {
  // The two identities differ only in their last byte, so a comparison that stops early would take
  // one user for the other.
  const std::vector<BYTE> me{1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 7}, other{1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 8};
  const PeerFacts ours{me, SECURITY_MANDATORY_MEDIUM_RID, false};
  struct Case {
    const char* name;
    PeerFacts theirs;
    bool trusted;
  };
  // Medium plus lies between medium and high, so levels must be compared by order and not matched
  // against a list. A peer whose user could not be read has an empty identity and is refused.
  const std::vector<Case> cases = {
      {"this user, medium", {me, SECURITY_MANDATORY_MEDIUM_RID, false}, true},
      {"this user, elevated", {me, SECURITY_MANDATORY_HIGH_RID, false}, true},
      {"this user, medium plus", {me, SECURITY_MANDATORY_MEDIUM_RID + 0x100, false}, true},
      {"this user, low integrity (a sandbox)", {me, SECURITY_MANDATORY_LOW_RID, false}, false},
      {"this user, untrusted integrity", {me, SECURITY_MANDATORY_UNTRUSTED_RID, false}, false},
      {"this user, in an AppContainer", {me, SECURITY_MANDATORY_MEDIUM_RID, true}, false},
      {"another user", {other, SECURITY_MANDATORY_HIGH_RID, false}, false},
      {"no user read", {{}, SECURITY_MANDATORY_MEDIUM_RID, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_peer(c.theirs, ours), c.trusted) << c.name;
  // A high-integrity copy does not trust a medium one.
  EXPECT_FALSE(trusted_peer({me, SECURITY_MANDATORY_MEDIUM_RID, false}, {me, SECURITY_MANDATORY_HIGH_RID, false}));
}

TEST(TrustedPeer, ThisProcessIsReadAndTrustsItself) {
  // Reads a real process through the system, where the table above uses made-up facts. Integrity
  // is only required to be low or higher, not one exact level.
  auto facts = peer_facts(GetCurrentProcess());
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->user.empty());
  EXPECT_GE(facts->integrity, SECURITY_MANDATORY_LOW_RID);
  EXPECT_FALSE(facts->app_container);
  EXPECT_TRUE(trusted_peer_process(GetCurrentProcessId()));
  EXPECT_FALSE(trusted_peer_process(0xFFFFFFF0u)) << "no such process";
}

}  // namespace
}  // namespace shell::win32
