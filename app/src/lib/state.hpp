// The program's shared state: every object it registers with App::manage, and
// its one global flag. Page commands, the tray and the worker threads reach
// each other only through these. Setup registers each once, before any page
// can call; a test may register its own first (manage keeps the first).
//
//   Clock                    time, for every rule that needs it
//   UpdatePeriodSetting      where the periodic update check reads its period
//   PendingUpdate            the downloaded update waiting; one check at a time
//   NowPlayingSlot           the last accepted now-playing report
//   FailureLog               each window's recent engine failures
//   discord::PresenceSender  the presence worker's inbox
//   UpdateMenuItem           the tray's "update" item (with the tray menu)
//   shell::Tray              the tray icon, kept for the program's life
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock.hpp"
#include "now_playing.hpp"
#include "presence.hpp"
#include "shell/menu.hpp"
#include "shell/tray.hpp"
#include "shell/updater.hpp"

namespace lumora {

// True while the main page should be quiet (window hidden or minimized).
// Changed only by an atomic exchange.
extern std::atomic<bool> away_mode;

// LM_UPDATE_EVERY as it is now, or nothing when unset.
struct UpdatePeriodSetting {
  std::function<std::optional<std::string>()> read;
};

// The right to run the update manager's one check, download or install at a
// time. Copies share it; it is released when the last copy goes.
using UpdateFlight = std::shared_ptr<void>;

// The downloaded update waiting for the user, and the update manager's
// single-flight flag. One lock, held only to move or copy.
class PendingUpdate {
 public:
  struct Entry {
    shell::UpdateRecord update;
    shell::PackageBytes package;
    Entry(shell::UpdateRecord u, shell::PackageBytes p) : update(std::move(u)), package(std::move(p)) {}
    // A waiting update known by its version alone.
    Entry(std::string version, shell::PackageBytes p) : package(std::move(p)) { update.version = std::move(version); }
  };

  // Replaces (and frees) any earlier update.
  void put(Entry entry) {
    std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
  }
  // Takes the update out; the slot is empty afterwards.
  std::optional<Entry> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(entry_);
    entry_.reset();
    return out;
  }
  std::optional<std::string> version() const {
    std::lock_guard lock(mutex_);
    if (!entry_) return std::nullopt;
    return entry_->update.version;
  }

  // Any thread. The flight, or null while another check or install runs, and
  // for good once an installer has started (the program is ending).
  UpdateFlight begin_flight() {
    bool idle = false;
    if (!busy_->compare_exchange_strong(idle, true)) return nullptr;
    if (installer_started_) {
      *busy_ = false;
      return nullptr;
    }
    return UpdateFlight(busy_.get(), [busy = busy_](void*) { *busy = false; });
  }
  bool in_flight() const { return *busy_; }
  // Any thread, holding the flight: an installer has started.
  void installer_started() { installer_started_ = true; }

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> installer_started_{false};
};

// The last accepted report. Any thread; the lock is held only to copy.
class NowPlayingSlot {
 public:
  NowPlaying get() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void set(NowPlaying record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
  }

 private:
  mutable std::mutex mutex_;
  NowPlaying record_;
};

// Each window's recent engine failures, by the program's clock. Windows are
// known by label; a window that is gone leaves nothing behind.
class FailureLog {
 public:
  // Notes a failure of the window `label` at `now`; true when it is that
  // window's third within a minute. Its count then starts over, so "Try
  // again" (or the mini player opened again) gets a fresh allowance. The page
  // is loaded again after a failure: its renderer is judged afresh.
  bool note_and_check_loop(const std::string& label, Clock::time_point now);
  // The engine reports the page of `label` not answering, at `now`. True when
  // its last report for that page came no longer than unresponsive_gap before
  // (recovery.hpp): the page hangs. A single report is only a busy moment.
  bool note_unresponsive_and_check_hang(const std::string& label, Clock::time_point now);
  // The window `label` is gone: one opened later under that label starts
  // with a fresh allowance.
  void forget(const std::string& label);

 private:
  struct Record {
    std::deque<Clock::time_point> failures;
    std::optional<Clock::time_point> unresponsive;  // the last report not yet acted on
  };
  std::mutex mutex_;
  std::map<std::string, Record, std::less<>> windows_;
};

// The tray's "update" item, registered once the tray menu exists. Until then
// label changes are skipped.
struct UpdateMenuItem {
  std::shared_ptr<shell::MenuItem> item;
};

}  // namespace lumora
