// Platforms without an installer for Lumora's packages (Linux, where the
// system's package manager updates the program): a check tells whether a newer
// version is out; nothing is downloaded or installed.
#include "updater_service.hpp"

namespace shell::update {

// Nothing is ever written for an installer here.
void remove_earlier_update_folders() {}

Host platform_host(std::string current_version, std::vector<std::string> args, std::function<void()> exit_program) {
  Host host;
  host.current_version = std::move(current_version);
  host.args = std::move(args);
  // Named in the feed address ({{target}}) and the user agent.
  host.target = "linux";
  host.installs = false;
  host.launch = [](const Installer&, const std::vector<std::string>&) -> Status {
    return fail("packages are Windows installers; this system cannot run them");
  };
  host.exit_program = std::move(exit_program);
  return host;
}

}  // namespace shell::update
