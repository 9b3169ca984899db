// The update manager's work: the checks, downloads and installs on their own
// threads, and telling the tray and the pages (update_rules.hpp decides what
// they say). The feed, the signature and the installer belong to the shell's
// updater service.
#pragma once

#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/updater.hpp"
#include "state.hpp"
#include "update_rules.hpp"

namespace lumora {

// A downloaded update whose signature has been verified, held whole in memory.
// Where the platform installs nothing (Linux), only the version is known: no
// package, and `installs` false.
struct ReadyUpdate {
  shell::UpdateRecord update;
  shell::PackageBytes package;
  bool installs = true;
};

// Where the last installer started is recorded (shell::StartedInstaller).
// Without it nothing is recorded and every start may install.
struct StartedInstallerFile {
  std::string path;
};

// LM_UPDATE_EVERY as it is now, or nothing when unset: the program's
// UpdatePeriodSetting.
std::optional<std::string> read_update_period();

// Any thread but the event loop's. Builds an updater, checks the feed and
// downloads a newer version's package. Every failure is nothing.
std::optional<ReadyUpdate> check_and_download(shell::App& app);

// Any thread. Stores the update in PendingUpdate, shows it in the tray label
// and calls the service page's LMAppUpdate. One that cannot be installed here
// is only named in the label.
void notify_update_ready(shell::App& app, ReadyUpdate ready);

// Any thread. The version of the waiting update, if one waits.
std::optional<std::string> pending_update_version(shell::App& app);

// Any thread. Whether a check, download or install runs now. At most one runs
// at a time: a second asks for nothing (a user's activation does nothing, the
// periodic loop skips its round, the start screen hears "none").
bool update_in_flight(shell::App& app);

// The page command of the start screen (asynchronous): "none", "later" or
// "installing". An installer started earlier whose version the running one
// is still below did not take: that installer (the same package, or one for
// no newer a version) is then offered ("later"), not installed at start again.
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
