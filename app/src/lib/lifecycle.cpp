#include "lifecycle.hpp"

#include <map>
#include <memory>
#include <optional>

#include "clock.hpp"
#include "shell/assert.hpp"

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

namespace {

// Event-loop thread only.
struct Focus {
  std::string label;  // the program's window that has the focus, or none
  std::map<std::string, Clock::time_point> last_focused;
};

std::shared_ptr<Focus> focus_of(shell::App& app) {
  if (auto f = app.state<Focus>()) return f;
  app.manage(std::make_shared<Focus>());
  return app.state<Focus>();
}

}  // namespace

void note_focus(shell::App& app, shell::Window& window, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind != Kind::focus_gained && event.kind != Kind::focus_lost && event.kind != Kind::destroyed) return;
  auto focus = focus_of(app);
  if (event.kind == Kind::focus_gained) focus->label = window.label();
  else if (focus->label == window.label()) focus->label.clear();
}

void bring_forward(shell::App& app, shell::Window& window) {
  SHELL_ASSERT_LOOP(app);
  auto focus = focus_of(app);
  const bool visible = window.is_visible().value_or(false);
  const bool minimized = window.is_minimized().value_or(true);
  if (visible && !minimized && focus->label == window.label()) return;
  // Each is tried whatever the one before answered.
  if (!visible) (void)window.show();
  if (minimized) (void)window.unminimize();
  const auto now = clock_of(app)->now();
  auto last = focus->last_focused.find(window.label());
  if (last != focus->last_focused.end() && now - last->second < focus_spacing) return;
  focus->last_focused[window.label()] = now;
  (void)window.focus();
}

void show_main_window(shell::App& app) {
  (void)app.run_on_loop([&app] {
    if (auto main = app.window(main_label)) bring_forward(app, *main);
  });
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
