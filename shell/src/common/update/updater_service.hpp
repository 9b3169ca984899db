// The updater service, platform-neutral: feed check, download, verification
// and the choice of installer; the platform writes and starts it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../http.hpp"
#include "package.hpp"
#include "shell/app.hpp"
#include "shell/updater.hpp"

namespace shell::update {

// What the updater needs from the platform and the shell.
struct Host {
  std::string current_version;
  std::vector<std::string> args;  // the program's own arguments, without its name (only known ones reach an installer)
  std::string target;             // "windows" or "linux": the first word of the platform key
  std::string arch = "x86_64";
  std::string installer_kind = "unknown";  // how the running copy was installed: "nsis", "msi" or "unknown"
  // The program's identifier: a package's signed comment must name it.
  std::string product;
  // User agent filled in by the service when empty; the shell sets `stop` to
  // its stop signal, so that a download in progress ends with the program.
  http::Options http;
  std::function<Result<std::unique_ptr<http::Client>>(const http::Options&)> make_client = http::make_client;
  // Whether this platform installs packages (Updater::installs).
  bool installs = true;
  // Writes the installer to a new temporary folder and starts it.
  std::function<Status(const Installer&, const std::vector<std::string>& args)> launch;
  // Ends the program after a successful launch (the shell's exit with status 0).
  std::function<void()> exit_program;
};

// How long a package's download may take (its largest size: package.hpp).
inline constexpr std::chrono::seconds package_deadline{3600};
inline constexpr std::chrono::seconds feed_deadline{120};

std::unique_ptr<UpdaterService> make_updater_service(Host host);

// This platform's host: target name, installer kind of the running copy and the
// installer launch (which fails where the platform has no installer).
Host platform_host(std::string current_version, std::vector<std::string> args, std::function<void()> exit_program);

// Removes the temporary folders of installers started by earlier runs (this
// platform's; none where nothing is installed). What is still in use stays.
void remove_earlier_update_folders();

// The running program's updater: this platform's host, ending the program
// and watching its stop signal. Clears what earlier updates left behind.
inline std::unique_ptr<UpdaterService> make_app_updater(App& app, int argc, char** argv) {
  remove_earlier_update_folders();
  auto host = platform_host(app.identity().version, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                            [&app] { app.exit(0); });
  host.product = app.identity().identifier;
  host.http.stop = &app.stop_signal();
  return make_updater_service(std::move(host));
}

}  // namespace shell::update
