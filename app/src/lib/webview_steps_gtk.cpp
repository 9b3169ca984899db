// WebKitGTK has neither setting, so both steps are absent on Linux:
// - WebKitGTK 2.40 has no password manager and no form autofill to turn on
//   (the webview never offers to save or fill in anything).
// - Its memory controls (WebKitMemoryPressureSettings) belong to the web
//   context and are fixed when the context is made; there is no per-view
//   level to lower while the window is away. The page side of away mode
//   still quiets the page.
#include "webview_steps.hpp"

namespace lumora {

void enable_autofill(shell::Window&) {}

void set_memory_target_low(shell::Window&, bool) {}

}  // namespace lumora
