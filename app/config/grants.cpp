#include "grants.hpp"

#include <string>

#include "lumora/config.hpp"

namespace lumora {

std::vector<shell::Grant> page_command_grants() {
  const std::string service(config::service_origin);
  return {
      // Service pages may report what plays and open or close the mini player.
      {"lm_now", "main", true, service},
      {"lm_mini", "main", true, service},
      // Only the start screen asks for the start-up update.
      {"startup_update", "main", true, ""},
      // The mini player page reads its state and sends its verbs.
      {"mini_state", "mini", true, ""},
      {"mini_cmd", "mini", true, ""},
      // The shell's read-only query, for the built-in pages of both windows.
      {"shell:app_info", "main", true, ""},
      {"shell:app_info", "mini", true, ""},
      // Only the mini player page moves its window from its drag regions.
      {"shell:start_drag", "mini", true, ""},
  };
}

}  // namespace lumora
