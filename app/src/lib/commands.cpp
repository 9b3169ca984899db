#include "commands.hpp"

#include "clock.hpp"
#include "media.hpp"
#include "labels.hpp"
#include "lifecycle.hpp"
#include "lumora/config.hpp"
#include "mini.hpp"
#include "now_playing.hpp"
#include "presence_report.hpp"
#include "remote.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"
#include "state.hpp"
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

CommandResult lm_now(shell::App& app, const shell::Caller&, std::string_view args) {
  auto p = argument(args, "p");
  if (!p) return shell::Unexpected<shell::CommandError>{p.error()};
  auto record = decode_now_playing_value(*p);
  if (!record) return shell::argument_error("`p`: " + record.error().message);
  record->at = clock_of(app)->unix_millis();
  cut_long_texts(*record);
  // One presence message per accepted report; a worker that has ended drops it.
  if (auto sender = app.state<discord::PresenceSender>()) sender->send(presence_for(*record, record->at / 1000));
  media_report(app, *record);
  if (auto slot = app.state<NowPlayingSlot>()) slot->set(std::move(*record));
  return Json(nullptr);
}

CommandResult mini_state(shell::App& app, const shell::Caller&, std::string_view) {
  auto slot = app.state<NowPlayingSlot>();
  return to_json(slot ? slot->get() : NowPlaying{});
}

CommandResult mini_cmd(shell::App& app, const shell::Caller&, std::string_view args) {
  auto c = argument(args, "c");
  if (!c) return shell::Unexpected<shell::CommandError>{c.error()};
  if (!c->is_string()) return shell::argument_error("`c` must be a string");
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
CommandResult lm_mini(shell::App& app, const shell::Caller&, std::string_view args) {
  auto open = argument(args, "open");
  if (!open) return shell::Unexpected<shell::CommandError>{open.error()};
  if (!open->is_boolean()) return shell::argument_error("`open` must be true or false");
  if (open->get<bool>()) open_mini_player(app);
  else close_mini_player(app);
  return Json(nullptr);
}

// Asynchronous: it waits for the feed and the download, and reads the main
// window's address through the event loop, so it never runs there.
CommandResult startup_update_command(shell::App& app, const shell::Caller&, std::string_view) {
  return Json(startup_update(app));
}

// Which pages may call a command, beside the window.
enum class Pages {
  built_in,             // the program's own pages
  service_and_built_in  // also the service's pages (its origin, any path)
};

struct PageCommand {
  const char* name;
  CommandResult (*handler)(shell::App&, const shell::Caller&, std::string_view);  // none: the shell's own
  bool async;
  const char* window;
  Pages pages;
};

// Every command a page may call, with its grant. A command granted to two
// windows has a row for each.
constexpr PageCommand table[] = {
    // Service pages may report what plays and open or close the mini player.
    {"lm_now", lm_now, false, main_label, Pages::service_and_built_in},
    {"lm_mini", lm_mini, true, main_label, Pages::service_and_built_in},
    // Only the start screen asks for the start-up update.
    {"startup_update", startup_update_command, true, main_label, Pages::built_in},
    // The mini player page reads its state and sends its verbs.
    {"mini_state", mini_state, false, mini_label, Pages::built_in},
    {"mini_cmd", mini_cmd, false, mini_label, Pages::built_in},
    // The shell's read-only query, for the built-in pages of both windows.
    {"shell:app_info", nullptr, false, main_label, Pages::built_in},
    {"shell:app_info", nullptr, false, mini_label, Pages::built_in},
    // Only the mini player page moves its window from its drag regions.
    {"shell:start_drag", nullptr, false, mini_label, Pages::built_in},
};

}  // namespace

std::vector<shell::Command> page_commands() {
  std::vector<shell::Command> commands;
  for (const auto& c : table) {
    if (!c.handler) continue;
    // The shell checks the grant first; a handler reached any other way
    // still acts only for its own window.
    auto guarded = [handler = c.handler, window = c.window](shell::App& app, const shell::Caller& caller,
                                                            std::string_view args) -> CommandResult {
      if (caller.window != window) return Json(nullptr);
      return handler(app, caller, args);
    };
    commands.push_back({c.name, std::move(guarded), c.async});
  }
  return commands;
}

std::vector<shell::Grant> page_command_grants() {
  const std::string service(config::service_origin);
  std::vector<shell::Grant> grants;
  for (const auto& c : table)
    grants.push_back({c.name, c.window, true, c.pages == Pages::service_and_built_in ? service : ""});
  return grants;
}

}  // namespace lumora
