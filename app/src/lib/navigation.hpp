// Where the main window may go.
#pragma once

#include "shell/app.hpp"
#include "shell/url.hpp"

namespace lumora {

// Event-loop thread. Decides every top-level navigation of the main window:
// true lets it load; false keeps the window where it is (after running the
// update command, or handing an outside address to the default browser).
bool allow_navigation(shell::App& app, const shell::Url& url);

}  // namespace lumora
