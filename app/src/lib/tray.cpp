#include "tray.hpp"

#include "lifecycle.hpp"
#include "mini.hpp"
#include "remote.hpp"
#include "state.hpp"
#include "update.hpp"

namespace lumora {

std::string_view autostart_item_text() {
#ifdef _WIN32
  return "Start with Windows";
#else
  return "Start at login";
#endif
}

std::vector<shell::MenuEntry> tray_menu_entries(bool autostart_on) {
  using E = shell::MenuEntry;
  return {
      {E::Kind::item, "open", "Open Lumora"},
      {E::Kind::separator, "", ""},
      {E::Kind::item, "play", "Play / pause"},
      {E::Kind::item, "prev", "Previous song"},
      {E::Kind::item, "next", "Next song"},
      {E::Kind::item, "mini", "Mini player"},
      {E::Kind::separator, "", ""},
      {E::Kind::check, "autostart", std::string(autostart_item_text()), autostart_on},
      {E::Kind::item, "update", "Check for updates"},
      {E::Kind::item, "quit", "Quit Lumora"},
  };
}

shell::Status create_tray_menu(shell::App& app) {
  // A question that fails leaves the mark off.
  const auto enabled = app.autostart_enabled();
  const bool on = enabled && *enabled;
  if (auto made = app.create_menu(tray_menu_entries(on), [&app](const std::string& id) { on_tray_menu(app, id); });
      !made)
    return shell::fail("the tray menu could not be made: " + made.error().message);
  if (auto item = app.menu_item("update")) app.manage(std::make_shared<UpdateMenuItem>(UpdateMenuItem{item}));
  return {};
}

shell::Status create_tray_icon(shell::App& app) {
  auto tray = app.create_tray({"Lumora", [&app] { show_main_window(app); }});
  if (!tray) return shell::fail("the tray icon could not be made: " + tray.error().message);
  app.manage(*tray);
  return {};
}

void on_tray_menu(shell::App& app, std::string_view id) {
  if (id == "open") show_main_window(app);
  else if (id == "play") click_page_button(app, "b-play");
  else if (id == "prev") click_page_button(app, "b-prev");
  else if (id == "next") click_page_button(app, "b-next");
  else if (id == "autostart") toggle_autostart(app);
  else if (id == "update") update_action(app);
  else if (id == "mini") open_mini_player(app);
  else if (id == "quit") app.exit(0);
}

void toggle_autostart(shell::App& app) {
  const auto now = app.autostart_enabled();
  const bool wanted = !(now && *now);
  (void)app.set_autostart(wanted);
  const auto after = app.autostart_enabled();
  if (auto item = app.menu_item("autostart")) (void)item->set_checked(after ? *after : wanted);
}

}  // namespace lumora
