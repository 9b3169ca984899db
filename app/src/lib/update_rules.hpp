// The update manager's rules: what it shows, how often it looks, and whether
// the start screen has handed over. No thread, no window, no updater here
// (update.hpp does the work).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater.hpp"

namespace lumora {

// The tray labels of the update item.
std::string checking_label();
std::string up_to_date_label();
std::string restart_label(std::string_view version);
// Where the system's package manager updates the program (Linux): a newer
// version is out, and there is nothing here to install.
std::string available_label(std::string_view version);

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

// True when the main window at `address` shows the service (its host or a
// subdomain), so that the start screen has already handed over. The built-in
// pages never count, even where their host ends in the service's (the demo on
// localhost).
bool shows_service(std::string_view address);

}  // namespace lumora
