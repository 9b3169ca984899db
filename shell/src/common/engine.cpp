#include "shell/engine.hpp"

namespace shell {

std::string browser_arguments(const EngineOptions& options) {
  std::string out;
  if (!options.disabled_features.empty()) {
    out = "--disable-features=";
    for (std::size_t i = 0; i < options.disabled_features.size(); ++i)
      out += (i ? "," : "") + options.disabled_features[i];
  }
  if (!options.background_timer_throttling) out += std::string(out.empty() ? "" : " ") + "--disable-background-timer-throttling";
  return out;
}

}  // namespace shell
