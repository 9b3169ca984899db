// The update manager: when Lumora looks for a new version, what it does with
// one, and how the listener learns of it. The feed, the signature and the
// installer belong to the shell's updater service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/updater.hpp"

namespace lumora {

// A downloaded update whose signature has been verified, held whole in memory.
struct ReadyUpdate {
  shell::UpdateRecord update;
  shell::PackageBytes package;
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

// The tray's "update" item, registered once the tray menu exists. Until then
// label changes are skipped.
struct UpdateMenuItem {
  std::shared_ptr<shell::MenuItem> item;
};

// How the update manager waits and reads its period. The program uses the
// real clock and environment; tests register their own before setup.
struct UpdateClock {
  // LM_UPDATE_EVERY as it is now, or nothing when unset.
  std::function<std::optional<std::string>()> period_text;
  // Sleeps; false when the wait was cut short: the app is ending (the real
  // clock sleeps on its stop signal) or a test's clock says so. The waiting
  // work then ends without doing more.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// The tray labels of the update item.
std::string checking_label();
std::string up_to_date_label();
std::string restart_label(std::string_view version);

// The page hook announcing a waiting update, with the version as a quoted
// script string.
std::string update_ready_script(std::string_view version);
// The page hook of a manual check that found nothing.
inline constexpr std::string_view no_update_script = "window.LMAppNoUpdate && window.LMAppNoUpdate();";
// Tells the start screen that the installation it announced did not start, so
// that it goes on to the service.
inline constexpr std::string_view install_failed_script = "window.__lmUpdateFailed && window.__lmUpdateFailed();";

// The period of the background check: LM_UPDATE_EVERY in whole seconds when it
// is a plain unsigned decimal of at most 64 bits ("+" allowed in front),
// otherwise 1800; never below 10.
std::uint64_t update_period_seconds(const std::optional<std::string>& text);

// The updater settings of this build.
shell::UpdaterSettings updater_settings();

// Any thread but the event loop's. Builds an updater, checks the feed and
// downloads a newer version's package. Every failure is nothing.
std::optional<ReadyUpdate> check_and_download(shell::App& app);

// Any thread. Stores the update in PendingUpdate, shows it in the tray label
// and calls the service page's LMAppUpdate.
void notify_update_ready(shell::App& app, ReadyUpdate ready);

// Any thread. The version of the waiting update, if one waits.
std::optional<std::string> pending_update_version(shell::App& app);

// Any thread. Whether a check, download or install runs now. At most one runs
// at a time: a second asks for nothing (a user's activation does nothing, the
// periodic loop skips its round, the start screen hears "none").
bool update_in_flight(shell::App& app);

// The page command of the start screen (asynchronous): "none", "later" or
// "installing".
std::string startup_update(shell::App& app);

// Own thread, holding the flight. Waits 900 ms (so the start screen shows its
// updating state), then installs; on failure the update is dropped and the
// start screen told. Installs nothing once the app is ending.
void install_after_delay(shell::App& app, ReadyUpdate ready);

// Event-loop thread (tray, "/__app/update"). Unless a check or install runs:
// installs the waiting update, or checks for one, on an owned thread, and
// returns at once. Nothing is unzipped, verified or written on the loop.
void update_action(shell::App& app);

// Own thread, holding the flight. The user-requested check: installs what it
// finds at once.
void manual_check(shell::App& app);

// Own thread, started once by setup. Checks every period while no update
// waits; ends when the app's stop is requested.
void periodic_update_loop(shell::App& app);

}  // namespace lumora
