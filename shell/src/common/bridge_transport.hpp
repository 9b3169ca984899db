// How pages' calls travel between a window's webview and the bridge, the same
// for every engine: one message format, the caller's address taken from the
// engine, and answers dropped once the calling document is gone.
//
// Page -> shell, one JSON text per message, its members in this order:
//   {"kind":"call","origin":"https://x","call":"<the page's call text, as it came>"}
//     (origin: scheme "://" host[:port] as location.protocol and location.host give it)
//     (call: {"id":7,"cmd":"lm_now","args":{...}} as bridge_page.js writes it;
//      the forwarders pass it on unread, so the shell parses what the page sent)
//     The order lets the shell read the origin and the call's id from the
//     first bytes alone (peek_call_head) when it refuses the rest unread.
//   {"kind":"open","url":"mailto:a@b"}          a trusted click the opener takes; answered null
// Shell -> page:
//   {"id":7,"ok":true,"value":<result>}  or
//   {"id":7,"ok":false,"error":"<text>","kind":"permission|argument|unknown|failed"}
//
// A call text the shell refuses is answered with an argument error when it
// names a usable id, and dropped when it does not: an answer without the
// caller's id could be taken for another call's.
//
// Size: a message of more than max_message_size bytes (UTF-8) is never
// posted. The forwarders refuse it before posting (on WebKitGTK in the
// shell's own script world, which the page cannot reach), and bridge_page.js
// refuses a call text longer than that before it leaves the page's world; the
// shell refuses one that comes all the same (a page posting to WebView2
// itself) before reading it. Each answers the call, when its text starts as
// bridge_page.js writes it, with a failure "the call is larger than 256 KiB".
//
// Rate: each window's page may make page_call_rate calls a second, in bursts
// of page_call_burst, and send page_byte_rate bytes a second, in bursts of
// page_byte_burst. A message over either is refused unread and answered, as
// above, with "too many calls".
//
// Only the top frame's document may call. A frame's messages are refused by the
// engine's design where it can (WebKitGTK: the bridge lives in a script world
// injected into the top frame only) and by receive() where the engine reports
// the frame (WebView2 delivers frames' messages separately).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge_core.hpp"
#include "shell/result.hpp"

namespace shell {

struct BridgeMessage {
  enum class Kind { call, open };
  Kind kind = Kind::call;
  std::string call;    // the page's call text, not yet read
  std::string origin;  // the sending document's own word for its origin; never trusted for grants
  std::string url;     // open
};

// A page's call, read from its text.
struct BridgeCall {
  std::uint64_t id = 0;
  std::string command;
  // The arguments' JSON, written again from the parsed value: one strict parse
  // of the whole call covers them, and what JSON.stringify makes comes out
  // with the same values.
  std::string args;
};

// A call text the shell refuses. With an id the call is answered with an
// argument error for it; without one it cannot be answered.
struct BadCall {
  std::optional<std::uint64_t> id;
  std::string message;
};

Result<BridgeMessage> decode_bridge_message(std::string_view text);
// The id is usable when the call object names it once, as a non-negative
// integer, before any fault in the text.
Result<BridgeCall, BadCall> decode_bridge_call(std::string_view text);
// A message around a call text, as the forwarders send it.
std::string encode_bridge_message(std::string_view call_text, std::string_view origin);
// A message with the call text bridge_page.js would write; `args_json` goes in
// as given, so a test may hand in text a page could not make.
std::string encode_bridge_call(std::uint64_t id, std::string_view command, std::string_view args_json,
                               std::string_view origin);
std::string encode_bridge_reply(std::uint64_t id, const CommandResult& result);
// The page's reading of a reply (for tests and the fake): the call's id and result.
struct BridgeReply {
  std::uint64_t id = 0;
  CommandResult result;
};
Result<BridgeReply> decode_bridge_reply(std::string_view text);

// Where a message came from, as the engine reports it.
struct MessageSource {
  std::string url;        // the engine's address of the sending document
  bool top_frame = true;  // false for a frame's message
  // True when the message comes from the shell's own script world, which the
  // page's scripts cannot reach (WebKitGTK). Only such a world may ask to open
  // a clicked link: in the page's own world (WebView2) a page could ask
  // without any click.
  bool private_world = true;
};

// The largest message a page may send; a larger one is refused unread (it
// would be parsed on the event loop).
inline constexpr std::size_t max_message_size = 256 * 1024;
inline constexpr const char* too_large_error = "the call is larger than 256 KiB";
static_assert(max_message_size == 256 * 1024, "too_large_error names the limit");

// The page calls a window takes. The built-in pages make a few a second (the
// mini player asks for its state every 500 ms; the service's page reports
// what plays on each change), far below; a page at the limit holds the loop
// for a few percent of its time: 256 KiB costs about 20 ms to read, and
// page_byte_rate allows four of those a second.
inline constexpr double page_call_rate = 100;         // calls a second
inline constexpr double page_call_burst = 200;
inline constexpr double page_byte_rate = 1024 * 1024;  // bytes a second
inline constexpr double page_byte_burst = 2 * 1024 * 1024;
inline constexpr const char* too_many_error = "too many calls: a page makes at most 100 a second";

// A token bucket: `rate` tokens a second, at most `burst` saved up.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  // Whether `cost` tokens are there at `now`; take() takes them if so. Time
  // that goes backwards adds nothing.
  bool has(Clock::time_point now, double cost = 1);
  bool take(Clock::time_point now, double cost = 1);

 private:
  double rate_, burst_, tokens_;
  std::optional<Clock::time_point> last_;
};

// A call message's origin and the id of its call, read from the message's
// first bytes alone when it starts as the forwarders write it (kind, origin,
// then the call text as bridge_page.js writes it, id first); nothing
// otherwise. For answering a message the shell will not read.
struct CallHead {
  std::string origin;
  std::uint64_t id = 0;
};
std::optional<CallHead> peek_call_head(std::string_view message);
// How much of a message peek_call_head reads at most.
inline constexpr std::size_t call_head_size = 512;

// A bridge script with the shell's limits written in (`__MAX_MESSAGE_SIZE__`).
std::string with_bridge_limits(std::string_view script);

// One per window. Event-loop thread only.
class PageBridge {
 public:
  explicit PageBridge(std::function<TokenBucket::Clock::time_point()> clock = &TokenBucket::Clock::now);

  // A new top document was committed: answers owed to the old one are dropped.
  void document_changed();

  // Handles one message. `send` gets the reply text at most once, on the event
  // loop, and never after the calling document has been replaced; a call text
  // the shell refuses gets its argument error here. Returns an error (and
  // calls nothing) for a message that is malformed, larger than
  // max_message_size, over the window's rate, from a frame, from a document
  // the engine no longer shows, or whose call names no usable id; a call
  // refused for its size or the rate is answered all the same when
  // peek_call_head reads it.
  Status receive(App& app, const BridgeCore& core, const std::string& window, const MessageSource& source,
                 std::string_view text, std::function<void(std::string)> send);

  // A message the engine holds but the backend has not copied, `size` bytes
  // or more: refused unread, and answered as receive() answers an oversized
  // one when `head` (its first bytes) names the call. Always an error.
  Status refuse_oversized(const MessageSource& source, std::string_view head, std::function<void(std::string)> send);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace shell
