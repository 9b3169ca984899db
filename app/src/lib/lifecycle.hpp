// The main window's life: closing hides it, minimizing and hiding quiet its
// page (away mode), and every way back (tray, mini player, a second start)
// shows it again.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace lumora {

// Any thread. Turns away mode on or off: the page's quiet look and the
// webview's memory level. Only a change does anything.
void set_away(shell::App& app, bool on);

// Any thread. Shows, restores and focuses the main window (bring_forward),
// then leaves away mode.
void show_main_window(shell::App& app);

// A window asked forward (the desktop's Raise, the tray, a page's repeated
// lm_mini) takes the focus at most once a second, and not at all while it is
// already the focused, visible window: a request repeated fast does not pull
// the focus back each time from where the user put it.
inline constexpr std::chrono::seconds focus_spacing{1};

// Event-loop thread. Shows and restores `window` where it needs it, and
// focuses it by the rule above.
void bring_forward(shell::App& app, shell::Window& window);

// Event-loop thread. Follows which of the program's windows has the focus
// (every window's events).
void note_focus(shell::App& app, shell::Window& window, const shell::WindowEvent& event);

// Event-loop thread. The main window's part of the window-event handler.
void on_main_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

// Event-loop thread. Another start of the program handed over: show the
// window, whatever it was started with.
void on_second_launch(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace lumora
