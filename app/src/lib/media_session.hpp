// What the desktop's media controls show of the page's player, derived from
// its `lm_now` reports and a steady clock, and what their buttons send back.
// Only real changes go out: the page's once-a-second reports while a song
// plays change nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "now_playing.hpp"
#include "shell/media.hpp"

namespace lumora {

// The seam's words for the status and the desktop's buttons (shell/media.hpp).
using MediaStatus = shell::MediaPlayback;
using MediaCommand = shell::MediaButton;

struct MediaTrack {
  std::string id;  // a D-Bus object path, new whenever title, artist or album change
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::int64_t> length_us;  // only when the page knows the duration
  std::string art;                        // the cover's address (`art`, else `small`)

  bool operator==(const MediaTrack&) const = default;
};

struct MediaState {
  MediaStatus status = MediaStatus::stopped;
  std::optional<MediaTrack> track;  // none while stopped: every capability but control is off

  bool operator==(const MediaState&) const = default;
};

// What one report or tick changed.
struct MediaChanges {
  bool status = false;
  bool track = false;                   // metadata, and with it the capabilities
  std::optional<std::int64_t> seeked;   // a jump, to this position (µs)

  bool any() const { return status || track || seeked; }
  // Several changes of one loop turn go out together.
  void merge(const MediaChanges& later) {
    status = status || later.status;
    track = track || later.track;
    if (later.seeked) seeked = later.seeked;
  }
};

class MediaSession {
 public:
  using Clock = std::chrono::steady_clock;

  // A page that stops reporting while playing is shown paused after this long
  // (ten of its one-second periods).
  static constexpr std::chrono::seconds quiet_limit{10};
  // A position further than this from where the song should be is a seek.
  static constexpr std::chrono::seconds seek_threshold{2};

  // An accepted report, received at `now`.
  MediaChanges report(const NowPlaying& r, Clock::time_point now);
  // Checks for a page gone quiet while playing.
  MediaChanges tick(Clock::time_point now);

  const MediaState& state() const { return state_; }
  // Where the song is at `now`: extrapolated while playing, within [0, length].
  std::int64_t position_us(Clock::time_point now) const;

  // The page's remote verb for a desktop button in this state ("toggle",
  // "next", "prev"), or nothing to send. The state never changes here: it
  // waits for the page's next report. Raise is not a page verb.
  std::optional<std::string_view> verb_for(MediaCommand command) const;

 private:
  MediaState state_;
  double cur_ = 0;  // seconds, at received_
  double dur_ = 0;
  Clock::time_point received_{};
  std::uint64_t next_track_ = 0;
};

}  // namespace lumora
