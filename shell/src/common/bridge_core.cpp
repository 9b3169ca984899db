#include "bridge_core.hpp"

#include <exception>
#include <memory>

#include "shell/assert.hpp"

namespace shell {
namespace {

// A handler that throws (out of memory, say) fails its call, never the program.
CommandResult run_handler(const CommandHandler& handler, App& app, const Caller& caller, std::string_view args) {
  try {
    return handler(app, caller, args);
  } catch (const std::exception& e) {
    return Unexpected<CommandError>{{CommandError::Kind::failed, std::string("the command failed: ") + e.what()}};
  } catch (...) {
    return Unexpected<CommandError>{{CommandError::Kind::failed, "the command failed"}};
  }
}

}  // namespace

BridgeCore::BridgeCore(std::vector<Command> commands, GrantTable grants) : grants_(std::move(grants)) {
  for (auto& c : commands) commands_.emplace(c.name, std::move(c));
  // The shell's own read-only query for its built-in pages.
  commands_.emplace("shell:app_info", Command{"shell:app_info", [](App& app, const Caller&, std::string_view) -> CommandResult {
                                                Json info = Json::object();
                                                info["name"] = app.identity().product_name;
                                                info["version"] = app.identity().version;
                                                return info;
                                              }});
  // A drag region of the shell's own page script moves the calling window.
  commands_.emplace("shell:start_drag", Command{"shell:start_drag", [](App& app, const Caller& caller, std::string_view) -> CommandResult {
                                                  auto window = app.window(caller.window);
                                                  if (!window) return Unexpected<CommandError>{{CommandError::Kind::failed, "no such window"}};
                                                  if (auto started = window->start_drag(); !started)
                                                    return Unexpected<CommandError>{{CommandError::Kind::failed, started.error().message}};
                                                  return Json(nullptr);
                                                }});
}

bool BridgeCore::allowed(const std::string& name, const Caller& caller) const {
  if (name.starts_with(shell_command_prefix) && !grants_.is_builtin_page(caller.url)) return false;
  return grants_.allows(name, caller.window, caller.url);
}

// The grant check comes first, so a refused page cannot even learn which
// commands exist.
void BridgeCore::call(App& app, const Caller& caller, const std::string& name, std::string args,
                      std::function<void(CommandResult)> reply) const {
  SHELL_ASSERT_LOOP(app);
  if (!allowed(name, caller)) {
    reply(Unexpected<CommandError>{{CommandError::Kind::permission,
                                    name + " not allowed on window \"" + caller.window + "\" for " + caller.url}});
    return;
  }
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    reply(Unexpected<CommandError>{{CommandError::Kind::unknown, "command " + name + " not found"}});
    return;
  }
  if (args.empty()) args = "{}";
  const Command& command = it->second;
  if (!command.async) {
    reply(run_handler(command.handler, app, caller, args));
    return;
  }
  auto shared_reply = std::make_shared<std::function<void(CommandResult)>>(std::move(reply));
  const bool queued = app.spawn([&app, handler = command.handler, caller, args = std::move(args), shared_reply] {
    auto result = std::make_shared<CommandResult>(run_handler(handler, app, caller, args));
    // If the loop is gone the program is ending and nobody waits for the answer.
    (void)app.dispatch([shared_reply, result] { (*shared_reply)(std::move(*result)); });
  });
  // Refused: the program is ending, or no pool thread could start.
  if (!queued) (*shared_reply)(Unexpected<CommandError>{{CommandError::Kind::failed, "the command could not start"}});
}

std::string describe(const CommandError& error) {
  switch (error.kind) {
    case CommandError::Kind::permission: return "permission denied: " + error.message;
    case CommandError::Kind::argument: return "invalid arguments: " + error.message;
    case CommandError::Kind::unknown: return error.message;
    case CommandError::Kind::failed: return error.message;
  }
  return error.message;
}

}  // namespace shell
