// What a now-playing report shows on Discord.
#pragma once

#include <cstdint>

#include "now_playing.hpp"
#include "presence.hpp"

namespace lumora {

// The message for one accepted report: a presence only while a song plays, the
// listener allows Discord, the application id is all digits and there is a
// title; a clear otherwise. Any thread.
discord::PresenceMessage presence_for(const NowPlaying& report, std::int64_t now_unix_seconds);

}  // namespace lumora
