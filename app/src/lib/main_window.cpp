#include "main_window.hpp"

#include "labels.hpp"
#include "lifecycle.hpp"
#include "recovery.hpp"
#include "lumora/config.hpp"
#include "main_init_js.hpp"
#include "navigation.hpp"
#include "shell/assert.hpp"
#include "update.hpp"

namespace lumora {

std::atomic<bool> away_mode{false};

std::string main_init_script(std::string_view version) {
  std::string script(main_init_js);
  const std::string_view mark = "__VERSION__";
  for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark, at + version.size()))
    script.replace(at, mark.size(), version);
  return script;
}

shell::EngineOptions engine_options() {
  shell::EngineOptions e;
  // HardwareMediaKeyHandling: the engine would take the media keys and put the
  // page in the system media controls itself, beside Lumora's own entry.
  e.disabled_features = {"msWebOOUI", "msPdfOOUI", "msSmartScreenProtection", "HardwareMediaKeyHandling"};
  e.background_timer_throttling = false;
  return e;
}

shell::WindowOptions main_window_options(shell::App& app, bool minimized) {
  shell::WindowOptions o;
  o.label = main_label;
  o.url = "index.html";
  o.title = std::string(config::product_name);
  o.inner_size = {1280, 820};
  o.min_inner_size = shell::Size{380, 560};
  o.background = {0x0c, 0x0a, 0x12, 0xff};
  o.visible = !minimized;
  o.init_script = main_init_script(config::version);
  o.on_navigation = [&app](const shell::NavigationRequest& request) { return allow_navigation(app, request.url); };
  o.on_page_load = [&app](shell::Window& w, shell::PageLoad event, const std::string&) {
    on_main_page_loaded(app, w, event);
  };
  return o;
}

shell::Result<std::shared_ptr<shell::Window>> create_main_window(shell::App& app, bool minimized) {
  SHELL_ASSERT_LOOP(app);
  return app.create_window(main_window_options(app, minimized));
}

void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (window.label() == main_label && event.kind == shell::WindowEvent::Kind::webview_failed)
    app.exit_with_error("the main window's webview could not be made: " + event.error);
  // A mini player whose webview could not be made (again) would sit there
  // without a page or a close button.
  if (window.label() == mini_label && event.kind == shell::WindowEvent::Kind::webview_failed) (void)window.close();
  if (event.kind == shell::WindowEvent::Kind::engine_failed) on_engine_failed(app, window, event.failure);
  if (event.kind == shell::WindowEvent::Kind::destroyed) on_window_gone(app, window);
  note_focus(app, window, event);
  on_main_window_event(app, window, event);
}

void on_main_page_loaded(shell::App& app, shell::Window& window, shell::PageLoad event) {
  SHELL_ASSERT_LOOP(app);
  if (event != shell::PageLoad::finished) return;
  if (away_mode.load()) (void)window.eval("window.__lmAway && window.__lmAway(true);");
  if (auto version = pending_update_version(app)) (void)window.eval(update_ready_script(*version));
}

}  // namespace lumora
