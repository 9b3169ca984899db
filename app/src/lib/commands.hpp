// The program's page commands and who may call them, both from one table.
#pragma once

#include <vector>

#include "shell/bridge.hpp"
#include "shell/grants.hpp"

namespace lumora {

// lm_now, lm_mini, mini_state, mini_cmd and startup_update.
std::vector<shell::Command> page_commands();

// The fixed grant table: service pages (the service origin, any path) and the
// built-in pages, by window label. Nothing else is granted.
std::vector<shell::Grant> page_command_grants();

}  // namespace lumora
