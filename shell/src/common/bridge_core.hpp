// The part of the page-command bridge every backend shares: look up the
// command, check the grant table, run the handler (on the pool when async) and
// hand back one answer on the event loop.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/grants.hpp"

namespace shell {

// The shell's own commands carry this prefix; they exist only for built-in pages.
inline constexpr std::string_view shell_command_prefix = "shell:";

class BridgeCore {
 public:
  BridgeCore(std::vector<Command> commands, GrantTable grants);

  // Event-loop thread. `reply` is called at most once, on the event-loop
  // thread: synchronously for commands that are not async and for async ones
  // the pool refuses; never for an async call still running when the program
  // ends. A handler's exception is the call's failure.
  void call(App& app, const Caller& caller, const std::string& name, std::string args,
            std::function<void(CommandResult)> reply) const;

  // The permission check alone.
  bool allowed(const std::string& name, const Caller& caller) const;

  const GrantTable& grants() const { return grants_; }

 private:
  std::unordered_map<std::string, Command> commands_;
  GrantTable grants_;
};

// The text a page sees when a call fails.
std::string describe(const CommandError& error);

}  // namespace shell
