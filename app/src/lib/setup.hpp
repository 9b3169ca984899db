// Start-up: the shell's composition and the setup step run when the loop is ready.
#pragma once

#include <string>
#include <vector>

#include "shell/app.hpp"

namespace lumora {

// True when "--minimized" is among the arguments, as a whole argument spelled
// exactly so.
bool has_minimized_flag(const std::vector<std::string>& args);

// Everything the shell is built from: identity, built-in pages, icons, the
// command table with its grants, setup and the window handlers.
shell::ShellSpec make_shell_spec(std::vector<shell::BuiltinPage> pages, std::vector<shell::IconImage> icons,
                                 bool minimized);

// Event-loop thread, once. Creates the shared state, the background workers
// and the main window. A failure ends the program.
shell::Status setup(shell::App& app, bool minimized);

}  // namespace lumora
