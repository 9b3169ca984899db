#include "shell/win32/peer.hpp"

#include "../../common/peer_trust.hpp"
#include "shell/win32/handle.hpp"

namespace shell::win32 {
namespace {

std::vector<BYTE> token_info(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<BYTE> out(size);
  if (size == 0 || !GetTokenInformation(token, what, out.data(), size, &size)) return {};
  return out;
}

}  // namespace

std::optional<PeerFacts> peer_facts(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return std::nullopt;
  PeerFacts facts;
  const auto user = token_info(token.get(), TokenUser);
  if (user.empty()) return std::nullopt;
  PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  if (!IsValidSid(sid)) return std::nullopt;
  const auto* bytes = static_cast<const BYTE*>(sid);
  facts.user.assign(bytes, bytes + GetLengthSid(sid));
  // Without a label (systems before Vista) every process counts as medium.
  facts.integrity = SECURITY_MANDATORY_MEDIUM_RID;
  if (const auto label = token_info(token.get(), TokenIntegrityLevel); !label.empty()) {
    PSID level = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    if (IsValidSid(level) && *GetSidSubAuthorityCount(level) > 0)
      facts.integrity = *GetSidSubAuthority(level, *GetSidSubAuthorityCount(level) - 1u);
  }
  DWORD container = 0, size = 0;
  if (GetTokenInformation(token.get(), TokenIsAppContainer, &container, sizeof container, &size))
    facts.app_container = container != 0;
  return facts;
}

bool trusted_peer(const PeerFacts& theirs, const PeerFacts& ours) {
  return is_trusted_peer(!theirs.user.empty() && theirs.user == ours.user, theirs.integrity, ours.integrity,
                         theirs.app_container);
}

bool trusted_peer_process(DWORD pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  auto theirs = peer_facts(process.get());
  auto ours = peer_facts(GetCurrentProcess());
  return theirs && ours && trusted_peer(*theirs, *ours);
}

}  // namespace shell::win32
