#include "lifecycle.hpp"

#include "labels.hpp"
#include "state.hpp"
#include "webview_steps.hpp"

namespace lumora {

void set_away(shell::App& app, bool on) {
  // Of two calls racing with the same value, only one goes on.
  if (away_mode.exchange(on) == on) return;
  auto main = app.window(main_label);
  if (!main) return;
  (void)main->eval(on ? "window.__lmAway && window.__lmAway(true);" : "window.__lmAway && window.__lmAway(false);");
  set_memory_target_low(*main, on);
}

void show_main_window(shell::App& app) {
  if (auto main = app.window(main_label)) {
    // Each is tried whatever the one before answered.
    (void)main->show();
    (void)main->unminimize();
    (void)main->focus();
  }
  set_away(app, false);
}

void on_main_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != main_label) return;
  using Kind = shell::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::close_requested:
      // The program lives in the tray: closing only hides the window.
      event.prevent_close = true;
      (void)window.hide();
      set_away(app, true);
      break;
    case Kind::resized: {
      // Minimizing and restoring arrive as resizes.
      if (auto minimized = window.is_minimized(); minimized && *minimized) {
        set_away(app, true);
      } else if (auto visible = window.is_visible(); visible && *visible) {
        set_away(app, false);
      }
      break;
    }
    case Kind::focus_gained:
      set_away(app, false);
      break;
    default:
      break;
  }
}

void on_second_launch(shell::App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

}  // namespace lumora
