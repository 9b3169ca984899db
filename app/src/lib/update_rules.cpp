#include "update_rules.hpp"

#include <cstdio>
#include <utility>

#include "lumora/config.hpp"
#include "navigation.hpp"
#include "shell/url.hpp"

namespace lumora {
namespace {

constexpr std::uint64_t default_period = 1800;
constexpr std::uint64_t shortest_period = 10;

}  // namespace

std::string checking_label() { return "Checking for updates\u2026"; }
std::string up_to_date_label() { return "Up to date (version " + std::string(config::version) + ")"; }
std::string restart_label(std::string_view version) { return "Restart to update (version " + std::string(version) + ")"; }
std::string available_label(std::string_view version) { return "Version " + std::string(version) + " is available"; }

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

bool shows_service(std::string_view address) {
  auto url = shell::parse_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host == config::app_pages_host) return false;
  return is_service_host(url->host);
}

}  // namespace lumora
