// The program's page commands.
#pragma once

#include <vector>

#include "shell/bridge.hpp"

namespace lumora {

// lm_now, lm_mini, mini_state, mini_cmd and startup_update.
std::vector<shell::Command> page_commands();

}  // namespace lumora
