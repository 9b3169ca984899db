#include "media_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lumora {
namespace {

std::int64_t to_us(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1e6)); }

}  // namespace

std::int64_t MediaSession::position_us(Clock::time_point now) const {
  if (!state_.track) return 0;
  double at = cur_;
  if (state_.status == MediaStatus::playing)
    at += std::chrono::duration<double>(now - received_).count();
  at = std::max(0.0, at);
  if (dur_ > 0) at = std::min(at, dur_);
  return to_us(at);
}

MediaChanges MediaSession::report(const NowPlaying& r, Clock::time_point now) {
  MediaChanges out;
  if (!r.on || r.t.empty()) {
    MediaState stopped;
    if (state_ != stopped) {
      out.status = state_.status != MediaStatus::stopped;
      out.track = state_.track.has_value();
      state_ = stopped;
    }
    cur_ = dur_ = 0;
    received_ = now;
    return out;
  }

  const std::int64_t expected = position_us(now);
  MediaTrack track;
  track.title = r.t;
  track.artist = r.a;
  track.album = r.al;
  if (r.dur > 0 && std::isfinite(r.dur)) track.length_us = to_us(r.dur);
  track.art = !r.art.empty() ? r.art : r.small;
  const bool same_song = state_.track && state_.track->title == track.title && state_.track->artist == track.artist &&
                         state_.track->album == track.album;
  track.id = same_song ? state_.track->id : "/com/lumora/desktop/track/" + std::to_string(++next_track_);

  const MediaStatus status = r.playing ? MediaStatus::playing : MediaStatus::paused;
  out.status = status != state_.status;
  out.track = !state_.track || *state_.track != track;
  const double cur = std::isfinite(r.cur) ? std::max(0.0, r.cur) : 0.0;
  // Within one song, a position away from where it should be is a jump.
  if (same_song && std::llabs(to_us(cur) - expected) >
                       std::chrono::duration_cast<std::chrono::microseconds>(seek_threshold).count())
    out.seeked = to_us(r.dur > 0 ? std::min(cur, r.dur) : cur);

  state_.status = status;
  state_.track = std::move(track);
  cur_ = cur;
  dur_ = r.dur > 0 && std::isfinite(r.dur) ? r.dur : 0;
  received_ = now;
  return out;
}

MediaChanges MediaSession::tick(Clock::time_point now) {
  MediaChanges out;
  if (state_.status != MediaStatus::playing || now - received_ < quiet_limit) return out;
  // Frozen where the song had got to.
  const std::int64_t at = position_us(now);
  cur_ = static_cast<double>(at) / 1e6;
  received_ = now;
  state_.status = MediaStatus::paused;
  out.status = true;
  return out;
}

std::optional<std::string_view> MediaSession::verb_for(MediaCommand command) const {
  if (!state_.track) return std::nullopt;  // nothing to play: only control is on
  const bool playing = state_.status == MediaStatus::playing;
  switch (command) {
    case MediaCommand::play:
      return playing ? std::nullopt : std::optional<std::string_view>("toggle");
    case MediaCommand::pause:
    case MediaCommand::stop:
      return playing ? std::optional<std::string_view>("toggle") : std::nullopt;
    case MediaCommand::play_pause:
      return "toggle";
    case MediaCommand::next:
      return "next";
    case MediaCommand::previous:
      return "prev";
    case MediaCommand::raise:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace lumora
