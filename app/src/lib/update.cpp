#include "update.hpp"

#include <cstdlib>
#include <exception>

#include "clock.hpp"
#include "labels.hpp"
#include "shell/assert.hpp"

namespace lumora {
namespace {

std::optional<std::string> period_text(shell::App& app) {
  if (auto setting = app.state<UpdatePeriodSetting>()) return setting->read();
  return read_update_period();
}

bool ending(shell::App& app) { return app.stop_signal().stop_requested(); }

// The flight of this check or install, or null while another runs.
UpdateFlight begin_flight(shell::App& app) {
  if (auto slot = app.state<PendingUpdate>()) return slot->begin_flight();
  // Without the slot there is nothing to share: a flight of its own.
  return std::make_shared<int>(0);
}

void set_label(shell::App& app, const std::string& text) {
  if (auto item = app.state<UpdateMenuItem>(); item && item->item) (void)item->item->set_text(text);
}

void eval_in_main(shell::App& app, std::string_view script) {
  if (auto main = app.window(main_label)) (void)main->eval(std::string(script));
}

// Installs with a fresh updater. Success means the program is ending.
shell::Status install(shell::App& app, const ReadyUpdate& ready) {
  SHELL_ASSERT_OFF_LOOP(app);
  if (ending(app)) return shell::fail("the program is ending");
  auto updater = app.updater().build(updater_settings());
  if (!updater) return shell::fail(updater.error().message);
  shell::Status installed;
  try {
    installed = (*updater)->install(ready.update, ready.package);
  } catch (const std::exception& e) {
    installed = shell::fail(std::string("install: ") + e.what());
  } catch (...) {
    installed = shell::fail("install: failed");
  }
  if (installed) {
    // One installer only: no later activation may check or install again.
    if (auto slot = app.state<PendingUpdate>()) slot->installer_started();
    // Best effort: without the record the next start may install once more.
    if (auto file = app.state<StartedInstallerFile>())
      (void)shell::write_started_installer(file->path, {ready.update.version, shell::package_sha256(ready.package)});
  }
  return installed;
}

// An installer was started for a version above the running one, so it did
// not take (a release whose installer is older than its feed says, say), and
// the update found now is that installer again: the same package, or one for
// no newer a version. A newer release is installed as usual (if it does not
// take either, its own record stops it at the next start).
bool installer_did_not_take(shell::App& app, const ReadyUpdate& ready) {
  auto file = app.state<StartedInstallerFile>();
  auto started = file ? shell::read_started_installer(file->path) : std::nullopt;
  if (!started) return false;
  const auto below = shell::compare_versions(app.identity().version, started->version);
  if (!below || *below >= 0) return false;
  if (shell::package_sha256(ready.package) == started->sha256) return true;
  const auto newer = shell::compare_versions(ready.update.version, started->version);
  return !newer || *newer <= 0;
}

// True when the main window shows the service: the start screen has handed over.
bool main_window_on_service(shell::App& app) {
  auto main = app.window(main_label);
  if (!main) return false;
  auto address = main->url();  // waits for the event loop
  return address && shows_service(*address);
}

}  // namespace

std::optional<std::string> read_update_period() {
  const char* text = std::getenv("LM_UPDATE_EVERY");
  return text ? std::optional<std::string>(text) : std::nullopt;
}

std::optional<ReadyUpdate> check_and_download(shell::App& app) {
  SHELL_ASSERT_OFF_LOOP(app);
  try {
    auto updater = app.updater().build(updater_settings());
    if (!updater) return std::nullopt;
    auto found = (*updater)->check();
    if (!found || !*found || ending(app)) return std::nullopt;
    if (!(*updater)->installs()) return ReadyUpdate{std::move(**found), {}, false};
    auto package = (*updater)->download(**found);
    if (!package) return std::nullopt;
    return ReadyUpdate{std::move(**found), std::move(*package), true};
  } catch (...) {
    // Out of memory holding a large package, say: a failure like any other,
    // so that the tray and the pages still hear how the check ended.
    return std::nullopt;
  }
}

void notify_update_ready(shell::App& app, ReadyUpdate ready) {
  const std::string version = ready.update.version;
  if (!ready.installs) {
    // Nothing waits and nothing restarts: the user updates through the
    // system's package manager.
    set_label(app, available_label(version));
    return;
  }
  if (auto slot = app.state<PendingUpdate>()) slot->put({std::move(ready.update), std::move(ready.package)});
  // Two of these may run at once; the label follows whatever the slot holds
  // once it is set, so it never names an update that is not the one waiting.
  for (std::string shown = version;;) {
    set_label(app, restart_label(shown));
    auto now = pending_update_version(app);
    if (!now || *now == shown) break;
    shown = *now;
  }
  eval_in_main(app, update_ready_script(version));
}

std::optional<std::string> pending_update_version(shell::App& app) {
  auto slot = app.state<PendingUpdate>();
  return slot ? slot->version() : std::nullopt;
}

bool update_in_flight(shell::App& app) {
  auto slot = app.state<PendingUpdate>();
  return slot && slot->in_flight();
}

std::string startup_update(shell::App& app) {
  auto flight = begin_flight(app);
  if (!flight) return "none";  // another check or install runs and tells the pages itself
  auto ready = check_and_download(app);
  if (!ready) return "none";
  if (!ready->installs) {
    notify_update_ready(app, std::move(*ready));
    return "none";
  }
  if (main_window_on_service(app) || installer_did_not_take(app, *ready)) {
    notify_update_ready(app, std::move(*ready));
    return "later";
  }
  auto update = std::make_shared<ReadyUpdate>(std::move(*ready));
  if (!app.start_thread([&app, update, flight] { install_after_delay(app, std::move(*update)); })) {
    // Nothing was announced yet: the update waits for the user instead.
    notify_update_ready(app, std::move(*update));
    return "later";
  }
  return "installing";
}

void install_after_delay(shell::App& app, ReadyUpdate ready) {
  if (!clock_of(app)->sleep(std::chrono::milliseconds(900)) || ending(app)) return;
  if (install(app, ready)) return;
  // The update is dropped. The start screen said "Updating Lumora…" and
  // would say it for ever: tell it to go on to the service.
  eval_in_main(app, install_failed_script);
}

void update_action(shell::App& app) {
  SHELL_ASSERT_LOOP(app);
  auto flight = begin_flight(app);
  if (!flight) return;  // the running check or install shows its own outcome
  auto slot = app.state<PendingUpdate>();
  if (auto taken = slot ? slot->take() : std::nullopt) {
    auto update = std::make_shared<PendingUpdate::Entry>(std::move(*taken));
    // Installing unzips, verifies and writes the package: never on the loop.
    // A failure drops the update; the next activation checks anew.
    const auto started = app.start_thread([&app, update, flight] {
      (void)install(app, ReadyUpdate{std::move(update->update), std::move(update->package), true});
    });
    if (!started) slot->put(std::move(*update));  // it waits for the next activation
    return;
  }
  (void)app.start_thread([&app, flight] { manual_check(app); });
}

void manual_check(shell::App& app) {
  set_label(app, checking_label());
  auto ready = check_and_download(app);
  if (!ready) {
    set_label(app, up_to_date_label());
    eval_in_main(app, no_update_script);
    return;
  }
  if (ready->installs && install(app, *ready)) return;
  notify_update_ready(app, std::move(*ready));
}

void periodic_update_loop(shell::App& app) {
  const auto clock = clock_of(app);
  for (;;) {
    // Beyond 10^12 s (some 30,000 years) the period makes no difference.
    const std::uint64_t period = std::min<std::uint64_t>(update_period_seconds(period_text(app)), 1'000'000'000'000);
    if (!clock->sleep(std::chrono::seconds(period)) || ending(app)) return;
    if (pending_update_version(app)) continue;
    auto flight = begin_flight(app);
    if (!flight) continue;  // the user's check or the start screen's runs now
    if (auto ready = check_and_download(app)) notify_update_ready(app, std::move(*ready));
  }
}

}  // namespace lumora
