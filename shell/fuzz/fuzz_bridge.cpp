// What a page sends the bridge, on any bytes: read as a whole message and as
// a call text. Nothing crashes or overflows the stack (a page's message may
// nest as deep as its size allows); a message read as a call goes round
// through the forwarders' encoding unchanged; a call is taken exactly when it
// is one strict JSON object of an unsigned id, a command name and arguments,
// and the arguments reach the handler as their value writes them (members in
// order), which a handler's strict parse reads again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../src/common/bridge_transport.hpp"
#include "shell/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto message = decode_bridge_message(text); message && message->kind == BridgeMessage::Kind::call) {
    auto again = decode_bridge_message(encode_bridge_message(message->call, message->origin));
    if (!again || again->kind != BridgeMessage::Kind::call || again->call != message->call ||
        again->origin != message->origin)
      __builtin_trap();
  }

  auto call = decode_bridge_call(text);
  auto strict = parse_json_strict(text);
  const bool well_formed = strict && strict->is_object() && strict->size() == 3 && strict->contains("id") &&
                           (*strict)["id"].is_number_unsigned() && strict->contains("cmd") &&
                           (*strict)["cmd"].is_string() && strict->contains("args");
  if (well_formed != call.has_value()) __builtin_trap();
  if (call) {
    const Json& whole = *strict;
    if (call->id != whole["id"].get<std::uint64_t>() || call->command != whole["cmd"].get<std::string>() ||
        call->args != whole["args"].dump() || !parse_json_strict(call->args))
      __builtin_trap();
  } else if (call.error().id) {
    // Answered with an argument error under the caller's id.
    auto reply = decode_bridge_reply(encode_bridge_reply(*call.error().id, argument_error(call.error().message)));
    if (!reply || reply->id != *call.error().id || reply->result ||
        reply->result.error().kind != CommandError::Kind::argument)
      __builtin_trap();
  }
  return 0;
}
