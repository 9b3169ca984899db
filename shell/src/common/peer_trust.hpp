// Whether the process at the other end of one of this user's endpoints may be
// taken for one of its own. On Windows pipe names are one namespace for the
// whole machine, so the single-instance pipe and Discord's check who serves
// (or calls) them; the rule itself is platform-neutral, so that it is tested
// everywhere.
#pragma once

#include <cstdint>

namespace shell {

// `same_user`: the peer's user SID is ours. Integrity levels are the RIDs of
// the tokens' mandatory labels (SECURITY_MANDATORY_LOW_RID 0x1000, MEDIUM
// 0x2000, HIGH 0x3000, ...). A peer at a lower level than ours (a sandboxed
// browser tab's process of this same user, say) or in an AppContainer could
// make the pipe first and pose as our peer: it is not trusted.
constexpr bool is_trusted_peer(bool same_user, std::uint32_t their_integrity, std::uint32_t our_integrity,
                               bool their_app_container) {
  return same_user && their_integrity >= our_integrity && !their_app_container;
}

}  // namespace shell
