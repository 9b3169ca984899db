#include "media.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "clock.hpp"
#include "cover_art.hpp"
#include "lifecycle.hpp"
#include "lumora/config.hpp"
#include "media_session.hpp"
#include "remote.hpp"
#include "shell/assert.hpp"

namespace lumora {
namespace {

// The session and the controls it feeds. Event-loop thread only.
struct DesktopMedia {
  MediaSession session;
  std::shared_ptr<shell::MediaControls> controls;
  MediaChanges pending;
  bool flush_queued = false;  // now, or once the spacing has passed
  std::optional<Clock::time_point> last_flush;
  // Written on the loop, read by the quiet check: only a playing song can go
  // quiet, so a paused or stopped one costs no wake-ups.
  std::atomic<bool> playing{false};
  // Started with the first cover wanted; null until then, and for good
  // without a cache folder (a profile in memory) or when its thread could
  // not start: the controls then show no covers.
  std::shared_ptr<CoverArt> covers;
  bool covers_failed = false;
  std::string art_address;  // the cover asked for the shown song
  std::string art_file;     // its file, once written
};

shell::MediaShown shown_of(const DesktopMedia& media) {
  const MediaState& state = media.session.state();
  shell::MediaShown out;
  out.playback = state.status;
  if (state.track) {
    shell::MediaTrackInfo t;
    t.id = state.track->id;
    t.title = state.track->title;
    t.artist = state.track->artist;
    t.album = state.track->album;
    t.length_us = state.track->length_us;
    if (state.track->art == media.art_address) t.art_file = media.art_file;
    out.track = std::move(t);
  }
  return out;
}

void cover_ready(DesktopMedia& media, const std::string& address, const std::string& file);

// The covers' thread, when the first cover is wanted: none without a cache
// folder (a profile in memory) or when the thread cannot start.
void start_covers(shell::App& app, const std::shared_ptr<DesktopMedia>& media) {
  if (media->covers || media->covers_failed) return;
  const std::string cache = app.cache_folder();
  std::weak_ptr<DesktopMedia> weak = media;
  auto ready = [weak](const std::string& address, const std::string& file) {
    if (auto m = weak.lock()) cover_ready(*m, address, file);
  };
  media->covers = cache.empty() ? nullptr
                                : CoverArt::start(app, cache, std::string(config::service_origin), std::move(ready))
                                      .value_or(nullptr);
  media->covers_failed = !media->covers;
}

// The shown song's cover: its file at once when kept, else none until the
// file is written (cover_ready). While no panel shows the player nothing is
// fetched: a cover nobody draws would cost a download and a decoding helper
// process.
void follow_cover(shell::App& app, const std::shared_ptr<DesktopMedia>& media) {
  const MediaState& state = media->session.state();
  const bool seen = media->controls && media->controls->watched();
  const std::string address = state.track && seen ? state.track->art : std::string();
  if (address == media->art_address) return;
  media->art_address = address;
  if (!address.empty()) start_covers(app, media);
  media->art_file = media->covers ? media->covers->want(address) : std::string();
}

// A cover's file is written: shown once more if its song still plays
// without it.
void cover_ready(DesktopMedia& media, const std::string& address, const std::string& file) {
  const MediaState& state = media.session.state();
  if (!media.controls || !state.track || state.track->art != address || media.art_address != address ||
      media.art_file == file)
    return;
  media.art_file = file;
  media.controls->show(shown_of(media), std::nullopt);
}

void flush(shell::App& app, const std::shared_ptr<DesktopMedia>& media) {
  media->flush_queued = false;
  media->last_flush = clock_of(app)->now();
  const MediaChanges out = std::exchange(media->pending, {});
  if (out.track) follow_cover(app, media);
  if (media->controls) media->controls->show(shown_of(*media), out.seeked);
}

// Changes of one loop turn go out together, once the turn's reports are in,
// and at most once per media_spacing: a page that changes its title every
// turn would have the desktop's panels read a signal each turn. A change
// within the spacing waits for its end, with every change after it: the
// last state always goes out.
void note(shell::App& app, const std::shared_ptr<DesktopMedia>& media, const MediaChanges& changes) {
  media->playing = media->session.state().status == MediaStatus::playing;
  if (!changes.any()) return;
  media->pending.merge(changes);
  if (media->flush_queued) return;
  media->flush_queued = true;
  auto clock = clock_of(app);
  const auto now = clock->now();
  if (!media->last_flush || now - *media->last_flush >= media_spacing) {
    (void)app.dispatch([&app, media] { flush(app, media); });
    return;
  }
  const auto due = *media->last_flush + media_spacing;
  // A thread of its own for the wait, not the pool's: two pool threads
  // waiting would hold up the page's async commands. The wait is measured
  // when the thread runs, so a thread that starts late waits less.
  const bool queued = static_cast<bool>(app.start_thread([&app, media, clock, due] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock->now());
    // Cut short only by the program's end.
    if (left.count() <= 0 || clock->sleep(left)) (void)app.dispatch([&app, media] { flush(app, media); });
  }));
  if (!queued) media->flush_queued = false;
}

}  // namespace

void start_media_controls(shell::App& app) {
  SHELL_ASSERT_LOOP(app);
  auto media = std::make_shared<DesktopMedia>();
  std::weak_ptr<DesktopMedia> weak = media;
  shell::MediaControlsOptions options;
  options.on_button = [&app, weak](shell::MediaButton button) {
    auto m = weak.lock();
    if (!m) return;
    if (button == shell::MediaButton::raise) return show_main_window(app);
    // The shown state waits for the page's next report.
    if (auto verb = m->session.verb_for(button)) send_remote_command(app, *verb);
  };
  options.position_us = [&app, weak] {
    auto m = weak.lock();
    return m ? m->session.position_us(clock_of(app)->now()) : 0;
  };
  // A panel began to show the player: the shown song's cover is worth its
  // file now.
  options.on_watched = [&app, weak] {
    auto m = weak.lock();
    if (!m || !m->controls) return;
    const std::string before = m->art_file;
    follow_cover(app, m);
    if (m->art_file != before) m->controls->show(shown_of(*m), std::nullopt);
  };
  auto controls = app.create_media_controls(std::move(options));
  if (!controls) return;  // none on this desktop: nothing to feed
  media->controls = std::move(*controls);
  app.manage(media);
}

shell::Status start_media_quiet_check(shell::App& app) {
  if (!app.state<DesktopMedia>()) return {};  // no controls to keep true
  return app.start_thread([&app] {
    // wait_for is true when the second passed, false once the program ends.
    auto media = app.state<DesktopMedia>();
    while (app.stop_signal().wait_for(std::chrono::seconds(1)))
      if (media->playing) (void)app.dispatch([&app] { media_tick(app); });
  });
}

void media_report(shell::App& app, const NowPlaying& record) {
  auto media = app.state<DesktopMedia>();
  if (!media) return;
  note(app, media, media->session.report(record, clock_of(app)->now()));
}

void media_tick(shell::App& app) {
  auto media = app.state<DesktopMedia>();
  if (!media) return;
  note(app, media, media->session.tick(clock_of(app)->now()));
}

}  // namespace lumora
