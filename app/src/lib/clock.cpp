#include "clock.hpp"

namespace lumora {

Clock system_clock(const shell::StopSignal& stop) {
  return {
      &std::chrono::steady_clock::now,
      [] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        return ms < 0 ? std::int64_t{0} : static_cast<std::int64_t>(ms);
      },
      [&stop](std::chrono::milliseconds span) { return stop.wait_for(span); },
  };
}

std::shared_ptr<Clock> clock_of(shell::App& app) {
  if (auto clock = app.state<Clock>()) return clock;
  return std::make_shared<Clock>(system_clock(app.stop_signal()));
}

}  // namespace lumora
