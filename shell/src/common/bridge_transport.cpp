#include "bridge_transport.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "opener.hpp"

namespace shell {
namespace {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

constexpr std::pair<CommandError::Kind, const char*> kind_names[] = {
    {CommandError::Kind::permission, "permission"},
    {CommandError::Kind::argument, "argument"},
    {CommandError::Kind::unknown, "unknown"},
    {CommandError::Kind::failed, "failed"},
};

// One pass over a call text: the call's id as far as the text can be read, and
// whether any object names a key twice. It reads on past a repeated key, so a
// call that repeats one is still answered.
class CallReader : public nlohmann::json_sax<Json> {
 public:
  // The id, when the call object names it once as a non-negative integer.
  std::optional<std::uint64_t> id() const { return ids_ == 1 ? id_ : std::nullopt; }
  bool repeated() const { return repeated_; }
  bool crowded() const { return crowded_; }
  bool deep() const { return deep_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t n) override { return value(n); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    value();
    keys_.emplace_back();
    return !too_deep();
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) repeated_ = true;
    // Stops here: the id, if any, came before.
    if (keys_.back().size() > max_object_keys) {
      crowded_ = true;
      return false;
    }
    // Only the call object's own "id", never one inside the arguments.
    reading_id_ = keys_.size() == 1 && k == "id";
    if (reading_id_) ++ids_;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    keys_.emplace_back();
    return !too_deep();
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(std::optional<std::uint64_t> n = std::nullopt) {
    if (reading_id_) id_ = n;
    reading_id_ = false;
    return true;
  }
  // Stops there, as parse_json_strict would: the id, if any, came before.
  bool too_deep() {
    deep_ = keys_.size() > max_json_depth;
    return deep_;
  }

  std::vector<std::set<std::string>> keys_;  // one per open object or array
  bool reading_id_ = false;
  int ids_ = 0;
  std::optional<std::uint64_t> id_;
  bool repeated_ = false;
  bool crowded_ = false;
  bool deep_ = false;
};

}  // namespace

Result<BridgeMessage> decode_bridge_message(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return fail("malformed bridge message");
  const Json& m = *parsed;
  auto text_of = [&](const char* key) -> const std::string* {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* kind = text_of("kind");
  BridgeMessage out;
  if (kind && *kind == "open") {
    const std::string* url = text_of("url");
    if (!url) return fail("malformed bridge message: no address to open");
    out.kind = BridgeMessage::Kind::open;
    out.url = *url;
    return out;
  }
  if (!kind || *kind != "call") return fail("malformed bridge message: unknown kind");
  const std::string* call = text_of("call");
  if (!call) return fail("malformed bridge message: a call needs its text");
  out.call = *call;
  if (const std::string* origin = text_of("origin")) out.origin = *origin;
  return out;
}

Result<BridgeCall, BadCall> decode_bridge_call(std::string_view text) {
  CallReader reader;
  const bool well_formed = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  const std::optional<std::uint64_t> id = reader.id();
  if (!id) return Unexpected<BadCall>{{std::nullopt, "the call has no usable id"}};
  auto bad = [&](std::string why) { return Unexpected<BadCall>{{id, std::move(why)}}; };
  // Answered all the same: a page's own JSON.stringify writes a lone
  // surrogate as an escape the parser refuses, and its call must not hang.
  if (reader.crowded()) return bad("an object has more than " + std::to_string(max_object_keys) + " keys");
  if (reader.deep()) return bad("the call nests more than " + std::to_string(max_json_depth) + " levels");
  if (!well_formed) return bad("the call is not valid JSON");
  if (reader.repeated()) return bad("a key is given twice");
  auto parsed = parse_json_strict(text);
  if (!parsed) return bad(parsed.error().message);
  const Json& call = *parsed;
  for (auto it = call.begin(); it != call.end(); ++it)
    if (it.key() != "id" && it.key() != "cmd" && it.key() != "args")
      return bad("a call has only an id, a command and arguments");
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return bad("the command name must be a string");
  auto args = call.find("args");
  if (args == call.end()) return bad("the call has no arguments");
  return BridgeCall{*id, cmd->get<std::string>(), dump(*args)};
}

std::string encode_bridge_message(std::string_view call_text, std::string_view origin) {
  // The members in the forwarders' order.
  return R"({"kind":"call","origin":)" + dump(Json(std::string(origin))) + R"(,"call":)" +
         dump(Json(std::string(call_text))) + "}";
}

bool TokenBucket::has(Clock::time_point now, double cost) {
  if (last_ && now > *last_)
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - *last_).count() * rate_);
  if (!last_ || now > *last_) last_ = now;
  return tokens_ >= cost;
}

bool TokenBucket::take(Clock::time_point now, double cost) {
  if (!has(now, cost)) return false;
  tokens_ -= cost;
  return true;
}

std::optional<CallHead> peek_call_head(std::string_view message) {
  message = message.substr(0, call_head_size);
  auto skip = [&](std::string_view word) {
    if (!message.starts_with(word)) return false;
    message.remove_prefix(word.size());
    return true;
  };
  CallHead head;
  if (!skip(R"({"kind":"call","origin":")")) return std::nullopt;
  // An origin is scheme, host and port: nothing there needs an escape.
  const auto end = message.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  head.origin = std::string(message.substr(0, end));
  if (head.origin.find('\\') != std::string::npos) return std::nullopt;
  message.remove_prefix(end);
  if (!skip(R"(","call":"{\"id\":)")) return std::nullopt;
  // JavaScript's integers are exact up to 2^53: sixteen digits at most.
  std::size_t digits = 0;
  while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') ++digits;
  if (digits == 0 || digits > 16 || (digits > 1 && message[0] == '0') || digits == message.size() ||
      message[digits] != ',')
    return std::nullopt;
  for (std::size_t i = 0; i < digits; ++i) head.id = head.id * 10 + static_cast<std::uint64_t>(message[i] - '0');
  return head;
}

std::string with_bridge_limits(std::string_view script) {
  std::string text(script);
  const std::string mark = "__MAX_MESSAGE_SIZE__";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
    text.replace(at, mark.size(), std::to_string(max_message_size));
  return text;
}

std::string encode_bridge_call(std::uint64_t id, std::string_view command, std::string_view args_json,
                               std::string_view origin) {
  // The members in bridge_page.js's order.
  std::string call = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + dump(Json(std::string(command))) + ",\"args\":";
  call.append(args_json);
  call += '}';
  return encode_bridge_message(call, origin);
}

std::string encode_bridge_reply(std::uint64_t id, const CommandResult& result) {
  Json answer = Json::object();
  answer["id"] = id;
  answer["ok"] = result.has_value();
  if (result) answer["value"] = *result;
  else {
    answer["error"] = describe(result.error());
    for (auto [kind, name] : kind_names)
      if (kind == result.error().kind) answer["kind"] = name;
  }
  return dump(answer);
}

Result<BridgeReply> decode_bridge_reply(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return fail("malformed reply");
  const Json& m = *parsed;
  auto id = m.find("id");
  auto ok = m.find("ok");
  if (id == m.end() || !id->is_number_unsigned() || ok == m.end() || !ok->is_boolean()) return fail("malformed reply");
  BridgeReply out{id->get<std::uint64_t>(), Json(nullptr)};
  if (ok->get<bool>()) {
    auto value = m.find("value");
    if (value == m.end()) return fail("malformed reply: no value");
    out.result = *value;
    return out;
  }
  auto error = m.find("error");
  auto kind = m.find("kind");
  if (error == m.end() || !error->is_string() || kind == m.end() || !kind->is_string()) return fail("malformed reply");
  CommandError e{CommandError::Kind::failed, error->get<std::string>()};
  for (auto [k, name] : kind_names)
    if (*kind == name) e.kind = k;
  out.result = Unexpected<CommandError>{std::move(e)};
  return out;
}

struct PageBridge::State {
  std::uint64_t document = 0;
  std::function<TokenBucket::Clock::time_point()> clock;
  TokenBucket calls{page_call_rate, page_call_burst};
  TokenBucket bytes{page_byte_rate, page_byte_burst};
};

namespace {

// Answers a message refused unread, when its first bytes name the call and
// come from the document the engine shows.
void answer_unread(const MessageSource& source, std::string_view head, const char* why,
                   const std::function<void(std::string)>& send) {
  auto call = peek_call_head(head);
  auto engine_url = parse_url(source.url);
  if (!call || !engine_url || call->origin != engine_url->origin()) return;
  send(encode_bridge_reply(call->id, Unexpected<CommandError>{{CommandError::Kind::failed, why}}));
}

}  // namespace

PageBridge::PageBridge(std::function<TokenBucket::Clock::time_point()> clock) : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
}

Status PageBridge::refuse_oversized(const MessageSource& source, std::string_view head,
                                    std::function<void(std::string)> send) {
  if (source.top_frame) answer_unread(source, head, too_large_error, send);
  return fail("the message is too large");
}

void PageBridge::document_changed() { ++state_->document; }

Status PageBridge::receive(App& app, const BridgeCore& core, const std::string& window, const MessageSource& source,
                           std::string_view text, std::function<void(std::string)> send) {
  if (!source.top_frame) return fail("frames have no bridge");
  // Refused before any parse: no page call comes near this.
  if (text.size() > max_message_size) return refuse_oversized(source, text, std::move(send));
  // Both buckets are asked first, so a refused message costs nothing.
  const auto now = state_->clock();
  const auto size = static_cast<double>(text.size());
  if (!state_->bytes.has(now, size) || !state_->calls.has(now, 1) || !state_->bytes.take(now, size) ||
      !state_->calls.take(now)) {
    answer_unread(source, text, too_many_error, send);
    return fail("too many calls");
  }
  auto message = decode_bridge_message(text);
  if (!message) return fail(message.error().message);
  if (message->kind == BridgeMessage::Kind::open) {
    if (!source.private_world) return fail("only the shell's own script world reports clicks");
    // Whether a browser opened is not the page's business.
    (void)open_from_click(app, message->url);
    send("null");
    return {};
  }
  auto engine_url = parse_url(source.url);
  if (!engine_url) return fail("the sending document has no address");
  // The engine's address decides; the page's own word only tells a message
  // sent by a document that has since been replaced (a cross-site navigation
  // may commit in another process before the old one's message arrives).
  if (message->origin != engine_url->origin()) return fail("the calling document is gone");
  auto call = decode_bridge_call(message->call);
  if (!call) {
    if (!call.error().id) return fail("malformed call: " + call.error().message);
    send(encode_bridge_reply(*call.error().id, argument_error(std::move(call.error().message))));
    return {};
  }
  const std::uint64_t document = state_->document;
  std::weak_ptr<State> alive = state_;
  core.call(app, Caller{window, source.url}, call->command, std::move(call->args),
            [alive, document, id = call->id, send = std::move(send)](CommandResult result) {
              auto state = alive.lock();
              if (!state || state->document != document) return;
              send(encode_bridge_reply(id, result));
            });
  return {};
}

}  // namespace shell
