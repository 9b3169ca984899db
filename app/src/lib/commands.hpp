// The program's page commands.
#pragma once

#include <vector>

#include "shell/bridge.hpp"

namespace lumora {

// lm_now, mini_state and mini_cmd. (lm_mini and startup_update join with the
// mini player and the update manager; until then the bridge answers that they
// do not exist, which the start screen takes as "no update".)
std::vector<shell::Command> page_commands();

}  // namespace lumora
