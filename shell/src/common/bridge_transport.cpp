#include "bridge_transport.hpp"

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
  auto id = m.find("id");
  const std::string* cmd = text_of("cmd");
  const std::string* args = text_of("args");
  if (id == m.end() || !id->is_number_unsigned() || !cmd || !args)
    return fail("malformed bridge message: a call needs id, cmd and args");
  out.id = id->get<std::uint64_t>();
  out.command = *cmd;
  out.args = *args;
  if (const std::string* origin = text_of("origin")) out.origin = *origin;
  return out;
}

std::string encode_bridge_call(std::uint64_t id, std::string_view command, std::string_view args_json,
                               std::string_view origin) {
  Json m = Json::object();
  m["kind"] = "call";
  m["id"] = id;
  m["cmd"] = std::string(command);
  m["args"] = std::string(args_json);
  m["origin"] = std::string(origin);
  return dump(m);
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
};

PageBridge::PageBridge() : state_(std::make_shared<State>()) {}

void PageBridge::document_changed() { ++state_->document; }

Status PageBridge::receive(App& app, const BridgeCore& core, const std::string& window, const MessageSource& source,
                           std::string_view text, std::function<void(std::string)> send) {
  if (!source.top_frame) return fail("frames have no bridge");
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
  const std::uint64_t document = state_->document;
  std::weak_ptr<State> alive = state_;
  core.call(app, Caller{window, source.url}, message->command, std::move(message->args),
            [alive, document, id = message->id, send = std::move(send)](CommandResult result) {
              auto state = alive.lock();
              if (!state || state->document != document) return;
              send(encode_bridge_reply(id, result));
            });
  return {};
}

}  // namespace shell
