// The single-instance hand-over: what a second start sends the running copy.
// Both backends speak it (a Unix socket on Linux, a named pipe on Windows).
//
// A message is a 12-byte header, then a body:
//   header: "LMHO", version (u32 LE, 1), body size (u32 LE)
//   body:   cwd, activation token, argument count (u32 LE), the arguments
// where each text is a u32 LE length and its bytes. The peer is another
// program of the same user, but a message is still outside input: every
// size is checked against the limits below before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell::instance {

struct Handover {
  std::vector<std::string> args;  // argv[1..] of the new process
  std::string cwd;                // its working directory (empty when unknown)
  // The desktop's startup or activation token (XDG_ACTIVATION_TOKEN or
  // DESKTOP_STARTUP_ID); lets the running copy take the foreground. Empty on
  // Windows, where the new process grants that with AllowSetForegroundWindow.
  std::string activation_token;

  bool operator==(const Handover&) const = default;
};

inline constexpr std::size_t header_size = 12;
inline constexpr std::size_t max_message = 64 * 1024;  // header included
inline constexpr std::size_t max_args = 256;
inline constexpr std::size_t max_text = 32 * 1024;  // one argument, the cwd or the token

// The message for `h`. Fails when a limit is exceeded or a text holds a NUL
// (no argument, path or token can).
Result<std::string> encode(const Handover& h);

// The whole message's size (header included) from its first header_size
// bytes, so that a reader knows how much to wait for. Fails at once on a
// wrong magic or version or a size over max_message.
Result<std::size_t> message_size(std::string_view header);

// The hand-over in `message` (exactly one whole message). Fails on anything
// encode would not have written.
Result<Handover> decode(std::string_view message);

// The running copy's one-byte answer to a whole message: `ack` once the
// program has taken it (an older copy sent it on reading the message, and a
// start still takes it as handed over), `refused` when it will not (it is
// ending), so that the start tries again rather than being lost. A start
// that gets no answer tries again too.
inline constexpr char ack = '\x06';
inline constexpr char refused = '\x15';

}  // namespace shell::instance
