// Which page may call which of the program's page commands.
#pragma once

#include <vector>

#include "shell/grants.hpp"

namespace lumora {

// The fixed grant table: service pages (the service origin, any path) and the
// built-in pages, by window label. Nothing else is granted.
std::vector<shell::Grant> page_command_grants();

}  // namespace lumora
