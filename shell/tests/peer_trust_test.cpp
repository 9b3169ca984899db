// Who may serve (or call) one of this user's endpoints: the rule over what a
// peer's token says, on every platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../src/common/peer_trust.hpp"

namespace shell {
namespace {

// The mandatory labels' RIDs, as winnt.h names them.
constexpr std::uint32_t untrusted = 0x0000, low = 0x1000, medium = 0x2000, medium_plus = 0x2100, high = 0x3000,
                        system = 0x4000;

TEST(PeerTrust, TheSameUserAtOurIntegrityOrAboveOutsideAnyAppContainer) {
  struct Case {
    const char* name;
    bool same_user;
    std::uint32_t theirs, ours;
    bool app_container;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"this user, both medium", true, medium, medium, false, true},
      {"this user, elevated, we are not", true, high, medium, false, true},
      {"this user, medium plus over medium", true, medium_plus, medium, false, true},
      {"this user as SYSTEM's level", true, system, high, false, true},
      {"this user, low integrity (a sandbox)", true, low, medium, false, false},
      {"this user, untrusted integrity", true, untrusted, medium, false, false},
      {"this user, medium, we are elevated", true, medium, high, false, false},
      {"this user, in an AppContainer", true, medium, medium, true, false},
      {"this user, in an AppContainer at a higher level", true, high, medium, true, false},
      {"another user, higher level", false, high, medium, false, false},
      {"another user, same level", false, medium, medium, false, false},
      {"both low (we run sandboxed too)", true, low, low, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_trusted_peer(c.same_user, c.theirs, c.ours, c.app_container), c.trusted) << c.name;
}

}  // namespace
}  // namespace shell
