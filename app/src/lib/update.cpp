#include "update.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "lumora/config.hpp"
#include "shell/assert.hpp"
#include "shell/url.hpp"

namespace lumora {
namespace {

constexpr std::uint64_t default_period = 1800;
constexpr std::uint64_t shortest_period = 10;

UpdateClock real_clock(const shell::StopSignal& stop) {
  return {
      [] () -> std::optional<std::string> {
        const char* text = std::getenv("LM_UPDATE_EVERY");
        return text ? std::optional<std::string>(text) : std::nullopt;
      },
      [&stop](std::chrono::milliseconds span) { return stop.wait_for(span); },
  };
}

std::shared_ptr<UpdateClock> clock_of(shell::App& app) {
  if (auto clock = app.state<UpdateClock>()) return clock;
  return std::make_shared<UpdateClock>(real_clock(app.stop_signal()));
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
  if (auto main = app.window("main")) (void)main->eval(std::string(script));
}

// Installs with a fresh updater. Success means the program is ending.
shell::Status install(shell::App& app, const ReadyUpdate& ready) {
  LUMORA_ASSERT_OFF_LOOP(app);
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
  }
  return installed;
}

// True when the main window shows the service (its host or a subdomain), so
// that the start screen has already handed over. The built-in pages never
// count, even where their host ends in the service's (the demo on localhost).
bool main_window_on_service(shell::App& app) {
  auto main = app.window("main");
  if (!main) return false;
  auto address = main->url();  // waits for the event loop
  if (!address) return false;
  auto url = shell::parse_url(*address);
  static const shell::Url service = *shell::parse_url(config::service_origin);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host == config::app_pages_host) return false;
  return shell::host_is_or_under(url->host, service.host);
}

}  // namespace

std::string checking_label() { return "Checking for updates\u2026"; }
std::string up_to_date_label() { return "Up to date (version " + std::string(config::version) + ")"; }
std::string restart_label(std::string_view version) { return "Restart to update (version " + std::string(version) + ")"; }

std::string update_ready_script(std::string_view version) {
  std::string quoted = "\"";
  for (unsigned char c : version) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          quoted += buf;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  // U+2028 and U+2029 end a line in older script parsers; escape them too.
  for (auto [raw, esc] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, std::pair{"\xE2\x80\xA9", "\\u2029"}})
    for (auto at = quoted.find(raw); at != std::string::npos; at = quoted.find(raw, at)) quoted.replace(at, 3, esc);
  quoted += '"';
  return "window.LMAppUpdate && window.LMAppUpdate(" + quoted + ");";
}

std::uint64_t update_period_seconds(const std::optional<std::string>& text) {
  if (!text) return default_period;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return default_period;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return default_period;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return default_period;  // past 64 bits
    value = value * 10 + d;
  }
  return value < shortest_period ? shortest_period : value;
}

shell::UpdaterSettings updater_settings() {
  shell::UpdaterSettings settings;
  settings.endpoints = {std::string(config::update_endpoint)};
  settings.pubkey = std::string(config::update_public_key);
  settings.install_mode = std::string(config::windows_install_mode);
  return settings;
}

std::optional<ReadyUpdate> check_and_download(shell::App& app) {
  LUMORA_ASSERT_OFF_LOOP(app);
  try {
    auto updater = app.updater().build(updater_settings());
    if (!updater) return std::nullopt;
    auto found = (*updater)->check();
    if (!found || !*found || ending(app)) return std::nullopt;
    auto package = (*updater)->download(**found);
    if (!package) return std::nullopt;
    return ReadyUpdate{std::move(**found), std::move(*package)};
  } catch (...) {
    // Out of memory holding a large package, say: a failure like any other,
    // so that the tray and the pages still hear how the check ended.
    return std::nullopt;
  }
}

void notify_update_ready(shell::App& app, ReadyUpdate ready) {
  const std::string version = ready.update.version;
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
  if (main_window_on_service(app)) {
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
  LUMORA_ASSERT_LOOP(app);
  auto flight = begin_flight(app);
  if (!flight) return;  // the running check or install shows its own outcome
  auto slot = app.state<PendingUpdate>();
  if (auto taken = slot ? slot->take() : std::nullopt) {
    auto update = std::make_shared<PendingUpdate::Entry>(std::move(*taken));
    // Installing unzips, verifies and writes the package: never on the loop.
    // A failure drops the update; the next activation checks anew.
    const auto started = app.start_thread([&app, update, flight] {
      (void)install(app, ReadyUpdate{std::move(update->update), std::move(update->package)});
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
  if (install(app, *ready)) return;
  notify_update_ready(app, std::move(*ready));
}

void periodic_update_loop(shell::App& app) {
  const auto clock = clock_of(app);
  for (;;) {
    // Beyond 10^12 s (some 30,000 years) the period makes no difference.
    const std::uint64_t period = std::min<std::uint64_t>(update_period_seconds(clock->period_text()), 1'000'000'000'000);
    if (!clock->sleep(std::chrono::seconds(period)) || ending(app)) return;
    if (pending_update_version(app)) continue;
    auto flight = begin_flight(app);
    if (!flight) continue;  // the user's check or the start screen's runs now
    if (auto ready = check_and_download(app)) notify_update_ready(app, std::move(*ready));
  }
}

}  // namespace lumora
