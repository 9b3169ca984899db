// Driving the service page's player from the tray and the mini player.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace lumora {

// The script for one of the page's remote verbs: "toggle", "next", "prev", "like".
std::string remote_command_script(std::string_view verb);
// The script that clicks one of the page's player buttons: "b-play", "b-prev", "b-next".
std::string click_button_script(std::string_view id);

// Any thread. Queue the script in the main window; nothing is reported back.
// Callers pass only the fixed words above, so nothing is escaped.
void send_remote_command(shell::App& app, std::string_view verb);
void click_page_button(shell::App& app, std::string_view id);

}  // namespace lumora
