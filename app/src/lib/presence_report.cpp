#include "presence_report.hpp"

#include <cmath>
#include <limits>
#include <string_view>

namespace lumora {
namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Seconds as a whole non-negative count: negatives and NaN give 0, values
// from 2^63 on give the largest 64-bit value.
std::int64_t whole_seconds(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 9223372036854775808.0) return int64_max;
  return static_cast<std::int64_t>(x);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {  // b >= 0
  return a > int64_max - b ? int64_max : a + b;
}

}  // namespace

discord::PresenceMessage presence_for(const NowPlaying& report, std::int64_t now_unix_seconds) {
  if (!report.on || !report.discord || !report.playing) return std::nullopt;
  if (!all_digits(report.app) || report.t.empty()) return std::nullopt;

  discord::DiscordPresence p;
  p.client_id = report.app;
  p.details = report.t;
  p.state = report.a;
  p.large_text = report.al;
  p.large_image = report.art;
  const std::int64_t now = now_unix_seconds < 0 ? 0 : now_unix_seconds;
  p.start = now - whole_seconds(report.cur);  // both >= 0: cannot overflow
  p.end = report.dur > 1.0 ? saturating_add(p.start, whole_seconds(report.dur)) : 0;
  return p;
}

}  // namespace lumora
