// The tray icon and its menu: the way back to the window, playback control,
// the mini player, launch at login, updates and quitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace lumora {

// The check item's words: Windows' own on Windows, the Linux desktops' there.
std::string_view autostart_item_text();

// The menu, top to bottom, with the "autostart" check mark as given.
std::vector<shell::MenuEntry> tray_menu_entries(bool autostart_on);

// Event-loop thread, once each, in setup: the menu (with the "update" item put
// into the shared state as UpdateMenuItem), later the icon. A failure is setup's.
shell::Status create_tray_menu(shell::App& app);
shell::Status create_tray_icon(shell::App& app);

// Event-loop thread: the item the user chose.
void on_tray_menu(shell::App& app, std::string_view id);

// Event-loop thread: flips launch at login and sets the check mark to what
// the system then says (or to what was asked, when it cannot say).
void toggle_autostart(shell::App& app);

}  // namespace lumora
