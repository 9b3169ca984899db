#include "update.hpp"

#include <cstdio>

namespace lumora {

std::optional<std::string> pending_update_version(shell::App& app) {
  auto slot = app.state<PendingUpdate>();
  return slot ? slot->version() : std::nullopt;
}

std::string update_ready_script(std::string_view version) {
  std::string quoted = "\"";
  for (unsigned char c : version) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          quoted += buf;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  // U+2028 and U+2029 end a line in older script parsers; escape them too.
  for (auto [raw, esc] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, std::pair{"\xE2\x80\xA9", "\\u2029"}})
    for (auto at = quoted.find(raw); at != std::string::npos; at = quoted.find(raw, at)) quoted.replace(at, 3, esc);
  quoted += '"';
  return "window.LMAppUpdate && window.LMAppUpdate(" + quoted + ");";
}

void update_action(shell::App& app) {
  if (auto hook = app.state<UpdateActionHook>(); hook && hook->run) hook->run(app);
}

}  // namespace lumora
