// Lumora in the desktop's media controls: the media session (media_session.hpp)
// fed with the page's reports, shown through the shell's media controls, and
// their buttons sent to the page as the tray's are.
#pragma once

#include <chrono>

#include "now_playing.hpp"
#include "shell/app.hpp"

namespace lumora {

// The controls are updated at most four times a second (on Linux each update
// is a PropertiesChanged signal every panel reads): the first change at once,
// later ones together when the quarter second is over.
inline constexpr std::chrono::milliseconds media_spacing{250};

// Event loop, during setup. Without media controls on this desktop the
// program runs as before.
void start_media_controls(shell::App& app);
// Event loop, during setup: the once-a-second check for a page gone quiet, on
// a thread the shell owns (none without media controls).
shell::Status start_media_quiet_check(shell::App& app);

// Event loop: an accepted `lm_now` report.
void media_report(shell::App& app, const NowPlaying& record);

// Event loop: checks for a page gone quiet (once a second, from the check's thread).
void media_tick(shell::App& app);

}  // namespace lumora
