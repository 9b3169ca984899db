// The main window: its properties, the script injected into its pages, and
// what happens when one of its pages has loaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "state.hpp"

namespace lumora {

// The engine settings of every webview the program makes: four WebView2
// features off (the last, its own handling of the media keys), and timers of
// hidden pages not slowed. As Chromium switches they read `browser_args`.
shell::EngineOptions engine_options();
inline constexpr std::string_view browser_args =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,HardwareMediaKeyHandling "
    "--disable-background-timer-throttling";

// The injected script with "__VERSION__" replaced by `version`.
std::string main_init_script(std::string_view version);

// The main window's options, visible unless `minimized`.
shell::WindowOptions main_window_options(shell::App& app, bool minimized);

// Event-loop thread. Creates the main window on the start screen.
shell::Result<std::shared_ptr<shell::Window>> create_main_window(shell::App& app, bool minimized);

// Event-loop thread. The program's handler of every window event. A main
// window whose webview cannot be made is a start-up failure: the program ends
// with "Lumora couldn't start" and why.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

// Event-loop thread. Re-applies away mode and the update notice when a page has
// finished loading.
void on_main_page_loaded(shell::App& app, shell::Window& window, shell::PageLoad event);

}  // namespace lumora
