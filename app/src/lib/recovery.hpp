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
// A page that does not answer is reported again every few seconds while it
// hangs (WebView2: about every 15 s), and a busy system is enough for one
// report. Two reports in a row, the second within this gap of the first,
// mean the page hangs: that counts as one failure.
inline constexpr std::chrono::seconds unresponsive_gap{30};

// The start screen showing its offline panel, waiting for "Try again".
inline constexpr const char* stopped_start_page = "index.html#stopped";

// Event-loop thread. The engine failed under `window`, as `failure` says:
// a page whose process ended is started over at once, one that does not
// answer only once it hangs.
void on_engine_failed(shell::App& app, shell::Window& window, shell::EngineFailure failure);

// Event-loop thread. `window` is gone: its failures are forgotten.
void on_window_gone(shell::App& app, const shell::Window& window);

}  // namespace lumora
