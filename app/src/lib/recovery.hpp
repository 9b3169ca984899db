// Coming back when the web engine fails under a window: the main window starts
// over from the start screen, the mini player reloads its page; a crash loop
// stops at the start screen's "Try again", or closes the mini player.
#pragma once

#include <chrono>

#include "shell/app.hpp"

namespace lumora {

// FailureLog's rule (state.hpp): a window's third failure within a minute is a loop.
inline constexpr int failures_for_a_loop = 3;
inline constexpr std::chrono::seconds failure_window{60};

// The start screen showing its offline panel, waiting for "Try again".
inline constexpr const char* stopped_start_page = "index.html#stopped";

// Event-loop thread. The engine failed under `window`.
void on_engine_failed(shell::App& app, shell::Window& window);

}  // namespace lumora
