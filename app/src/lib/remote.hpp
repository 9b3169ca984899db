// Driving the service page's player from the tray and the mini player.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace lumora {

// The script for one of the page's remote verbs: "toggle", "next", "prev", "like".
std::string remote_command_script(std::string_view verb);
// The script that clicks one of the page's player buttons: "b-play", "b-prev", "b-next".
std::string click_button_script(std::string_view id);

// At most one command a page_command_spacing reaches the page (five a
// second): the page needs about that long to act on one. A command inside
// the spacing waits for its end; a later one takes its place, except that a
// second toggle (play/pause, like) cancels a waiting toggle, so an odd number
// of presses still toggles once.
inline constexpr std::chrono::milliseconds page_command_spacing{200};

// Any thread. Queue the script in the main window by the rule above; nothing
// is reported back. Callers pass only the fixed words above, so nothing is
// escaped.
void send_remote_command(shell::App& app, std::string_view verb);
void click_page_button(shell::App& app, std::string_view id);

}  // namespace lumora
