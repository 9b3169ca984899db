// The page-command bridge: named commands called by pages with JSON arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/json.hpp"
#include "shell/result.hpp"

namespace shell {

class App;

// Who called: the calling window's label and the calling page's real address
// (taken by the shell, never from the page's own words).
struct Caller {
  std::string window;
  std::string url;
};

struct CommandError {
  enum class Kind {
    permission,  // the grant table refused the call; the command did not run
    argument,    // the arguments could not be decoded
    unknown,     // no such command
    failed,      // the command ran and failed
  };
  Kind kind = Kind::failed;
  std::string message;
};

using CommandResult = Result<Json, CommandError>;

inline Unexpected<CommandError> argument_error(std::string message) {
  return {CommandError{CommandError::Kind::argument, std::move(message)}};
}

// A command handler gets the arguments as the JSON text the page sent, so that
// it can see a key given twice. Handlers run on the event-loop thread, or on
// the async pool when `async` is set.
using CommandHandler = std::function<CommandResult(App&, const Caller&, std::string_view args)>;

struct Command {
  std::string name;
  CommandHandler handler;
  bool async = false;
};

}  // namespace shell
