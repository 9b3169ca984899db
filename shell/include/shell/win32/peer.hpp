// Whether the process at the other end of a pipe may be taken for one of this
// user's own: pipe names are one namespace for the whole machine, so the
// single-instance pipe and Discord's check who serves (or calls) them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace shell::win32 {

// What decides trust, read from a process's token.
struct PeerFacts {
  std::vector<BYTE> user;        // the user SID's bytes
  DWORD integrity = 0;           // the mandatory label's RID (SECURITY_MANDATORY_*_RID)
  bool app_container = false;    // a sandboxed app (TokenIsAppContainer)
};

// The facts of a process (PROCESS_QUERY_LIMITED_INFORMATION is enough);
// nothing when its token cannot be read.
std::optional<PeerFacts> peer_facts(HANDLE process);

// The same user, at an integrity level at least ours (a low-integrity
// process of the same user, such as a sandboxed browser tab's, must not pose
// as our peer), and not in an AppContainer: is_trusted_peer
// (shell/src/common/peer_trust.hpp) over these facts.
bool trusted_peer(const PeerFacts& theirs, const PeerFacts& ours);

// The process `pid` is a trusted peer of this one; false when it cannot be told.
bool trusted_peer_process(DWORD pid);

}  // namespace shell::win32
