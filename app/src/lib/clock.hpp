// The program's time: one injectable clock for every rule that needs it, so
// that a test moves time one way everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "shell/app.hpp"

namespace lumora {

struct Clock {
  using time_point = std::chrono::steady_clock::time_point;
  // Monotonic time, for spans (crash loops, Discord's spacing).
  std::function<time_point()> now;
  // Milliseconds since the Unix epoch by the wall clock, 0 before it: for
  // stamps that pages and Discord read.
  std::function<std::int64_t()> unix_millis;
  // Waits `span`; false when the wait was cut short (the real clock sleeps
  // on the app's stop signal), after which the waiting work ends.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// The system's clock; its sleep ends early once `stop` is requested.
Clock system_clock(const shell::StopSignal& stop);

// The registered clock (setup registers the system's; a test registers its
// own first), or the system's when none is.
std::shared_ptr<Clock> clock_of(shell::App& app);

}  // namespace lumora
