#include "commands.hpp"

#include <chrono>

#include "lifecycle.hpp"
#include "mini.hpp"
#include "now_playing.hpp"
#include "presence.hpp"
#include "remote.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"
#include "update.hpp"

namespace lumora {
namespace {

using shell::CommandResult;
using shell::Json;

// The named argument `name` of a call, which must be present.
shell::Result<Json, shell::CommandError> argument(std::string_view args, const char* name) {
  auto parsed = shell::parse_json_strict(args);
  if (!parsed) return shell::argument_error(parsed.error().message);
  if (!parsed->is_object()) return shell::argument_error("the arguments must be an object");
  auto it = parsed->find(name);
  if (it == parsed->end()) return shell::argument_error(std::string("missing required key ") + name);
  return Json(*it);
}

std::int64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

CommandResult lm_now(shell::App& app, const shell::Caller& caller, std::string_view args) {
  auto p = argument(args, "p");
  if (!p) return shell::Unexpected<shell::CommandError>{p.error()};
  auto record = decode_now_playing_value(*p);
  if (!record) return shell::argument_error("`p`: " + record.error().message);
  if (caller.window != "main") return Json(nullptr);
  record->at = now_millis();
  cut_long_texts(*record);
  // One presence message per accepted report; a worker that has ended drops it.
  if (auto sender = app.state<discord::PresenceSender>()) sender->send(discord::presence_for(*record, record->at / 1000));
  if (auto slot = app.state<NowPlayingSlot>()) slot->set(std::move(*record));
  return Json(nullptr);
}

CommandResult mini_state(shell::App& app, const shell::Caller&, std::string_view) {
  auto slot = app.state<NowPlayingSlot>();
  return to_json(slot ? slot->get() : NowPlaying{});
}

CommandResult mini_cmd(shell::App& app, const shell::Caller& caller, std::string_view args) {
  auto c = argument(args, "c");
  if (!c) return shell::Unexpected<shell::CommandError>{c.error()};
  if (!c->is_string()) return shell::argument_error("`c` must be a string");
  if (caller.window != "mini") return Json(nullptr);
  const auto verb = c->get<std::string>();
  if (verb == "toggle" || verb == "next" || verb == "prev" || verb == "like") {
    send_remote_command(app, verb);
  } else if (verb == "open") {
    show_main_window(app);
    close_mini_player(app);
  } else if (verb == "close") {
    close_mini_player(app);
  }
  return Json(nullptr);
}

// A background task: the window is made on the loop, after the call resolved.
CommandResult lm_mini(shell::App& app, const shell::Caller& caller, std::string_view args) {
  auto open = argument(args, "open");
  if (!open) return shell::Unexpected<shell::CommandError>{open.error()};
  if (!open->is_boolean()) return shell::argument_error("`open` must be true or false");
  if (caller.window != "main") return Json(nullptr);
  if (open->get<bool>()) open_mini_player(app);
  else close_mini_player(app);
  return Json(nullptr);
}

// Asynchronous: it waits for the feed and the download, and reads the main
// window's address through the event loop, so it never runs there.
CommandResult startup_update_command(shell::App& app, const shell::Caller& caller, std::string_view) {
  if (caller.window != "main") return Json(nullptr);
  return Json(startup_update(app));
}

}  // namespace

std::vector<shell::Command> page_commands() {
  return {
      {"lm_now", lm_now, false},
      {"mini_state", mini_state, false},
      {"mini_cmd", mini_cmd, false},
      {"lm_mini", lm_mini, true},
      {"startup_update", startup_update_command, true},
  };
}

}  // namespace lumora
