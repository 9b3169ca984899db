#include "update.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lumora/config.hpp"
#include "shell/url.hpp"

namespace lumora {
namespace {

constexpr std::uint64_t default_period = 1800;
constexpr std::uint64_t shortest_period = 10;

UpdateClock real_clock() {
  return {
      [] () -> std::optional<std::string> {
        const char* text = std::getenv("LM_UPDATE_EVERY");
        return text ? std::optional<std::string>(text) : std::nullopt;
      },
      [](std::chrono::milliseconds span) {
        // In slices, so that no platform sleep sees a span it cannot hold.
        constexpr std::chrono::milliseconds slice = std::chrono::hours(1);
        for (; span > slice; span -= slice) std::this_thread::sleep_for(slice);
        std::this_thread::sleep_for(span);
        return true;
      },
  };
}

std::shared_ptr<UpdateClock> clock_of(shell::App& app) {
  if (auto clock = app.state<UpdateClock>()) return clock;
  return std::make_shared<UpdateClock>(real_clock());
}

void set_label(shell::App& app, const std::string& text) {
  if (auto item = app.state<UpdateMenuItem>(); item && item->item) (void)item->item->set_text(text);
}

void eval_in_main(shell::App& app, std::string_view script) {
  if (auto main = app.window("main")) (void)main->eval(std::string(script));
}

// Installs with a fresh updater. Success means the program is ending.
shell::Status install(shell::App& app, const ReadyUpdate& ready) {
  auto updater = app.updater().build(updater_settings());
  if (!updater) return shell::fail(updater.error().message);
  return (*updater)->install(ready.update, ready.package);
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

// Threads of the update manager are detached: they end with their work or with the process.
template <class F>
void start_thread(F&& work) {
  std::thread(std::forward<F>(work)).detach();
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
  auto updater = app.updater().build(updater_settings());
  if (!updater) return std::nullopt;
  auto found = (*updater)->check();
  if (!found || !*found) return std::nullopt;
  auto package = (*updater)->download(**found);
  if (!package) return std::nullopt;
  return ReadyUpdate{std::move(**found), std::move(*package)};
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

std::string startup_update(shell::App& app) {
  auto ready = check_and_download(app);
  if (!ready) return "none";
  if (main_window_on_service(app)) {
    notify_update_ready(app, std::move(*ready));
    return "later";
  }
  start_thread([&app, ready = std::move(*ready)]() mutable { install_after_delay(app, std::move(ready)); });
  return "installing";
}

void install_after_delay(shell::App& app, ReadyUpdate ready) {
  clock_of(app)->sleep(std::chrono::milliseconds(900));
  if (install(app, ready)) return;
  // The update is dropped. The start screen said "Updating Lumora…" and
  // would say it for ever: tell it to go on to the service.
  eval_in_main(app, install_failed_script);
}

void update_action(shell::App& app) {
  if (pending_update_version(app)) {
    auto slot = app.state<PendingUpdate>();
    auto taken = slot ? slot->take() : std::nullopt;
    if (!taken) return;  // another activation took it meanwhile
    // A failure drops the update; the next activation checks anew.
    (void)install(app, ReadyUpdate{std::move(taken->update), std::move(taken->package)});
    return;
  }
  start_thread([&app] { manual_check(app); });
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
  // The loop holds no part of the application, so it can tell when the
  // application is gone (only ever in tests) and stop.
  const std::weak_ptr<PendingUpdate> alive = app.state<PendingUpdate>();
  for (;;) {
    // Beyond 10^12 s (some 30,000 years) the period makes no difference.
    const std::uint64_t period = std::min<std::uint64_t>(update_period_seconds(clock->period_text()), 1'000'000'000'000);
    if (!clock->sleep(std::chrono::seconds(period))) return;
    if (alive.expired()) return;
    if (pending_update_version(app)) continue;
    if (auto ready = check_and_download(app)) notify_update_ready(app, std::move(*ready));
  }
}

}  // namespace lumora
