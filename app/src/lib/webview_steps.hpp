// Settings that only the platform's webview offers, run as steps with the
// main window's native webview (Window::with_webview). Neither is awaited, and
// a failure on the way leaves the webview as it was.
#pragma once

#include "shell/window.hpp"

namespace lumora {

// Lets the webview offer to save passwords and fill in forms.
void enable_autofill(shell::Window& window);

// Away mode's engine step: the webview keeps less memory while `low`.
void set_memory_target_low(shell::Window& window, bool low);

}  // namespace lumora
