// The desktop's media controls (MPRIS on Linux, the system media transport
// controls on Windows): what they show of the program's player and the
// buttons they send back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace shell {

enum class MediaPlayback { stopped, playing, paused };

struct MediaTrackInfo {
  std::string id;  // a D-Bus object path, new for each song
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::int64_t> length_us;  // only when known
  std::string art_file;                   // a local cover file, or empty

  bool operator==(const MediaTrackInfo&) const = default;
};

struct MediaShown {
  MediaPlayback playback = MediaPlayback::stopped;
  std::optional<MediaTrackInfo> track;  // none: nothing to play, only control is on

  bool operator==(const MediaShown&) const = default;
};

enum class MediaButton { play, pause, play_pause, stop, next, previous, raise };

struct MediaControlsOptions {
  // Event loop: a button of the desktop's controls (or a media key).
  std::function<void(MediaButton)> on_button;
  // Event loop: where the song is now, read when the desktop asks.
  std::function<std::int64_t()> position_us;
  // Event loop: the desktop began to show the player (see watched()), after
  // the call that read it has been answered. Called once at most.
  std::function<void()> on_watched = {};
};

class MediaControls {
 public:
  virtual ~MediaControls() = default;
  // Event loop. What to show now; `seeked` when the position jumped there.
  virtual void show(const MediaShown& shown, std::optional<std::int64_t> seeked) = 0;
  // Event loop. Whether the desktop shows the player: until a panel has read
  // what it plays, a cover file would be drawn by nobody. A backend whose
  // controls the system may show at any moment says true from the start.
  virtual bool watched() const { return true; }
};

}  // namespace shell
