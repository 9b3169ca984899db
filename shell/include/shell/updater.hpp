// The updater service: reads the update feed, downloads and verifies a signed
// package, and starts its installer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "shell/result.hpp"

namespace shell {

// How updates are found and checked. Fixed when the program is built.
struct UpdaterSettings {
  // Feed addresses, tried in order. May hold the template variables
  // {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}.
  std::vector<std::string> endpoints;
  // Base64 of a minisign public-key file (comment line and key line).
  std::string pubkey;
  // How the Windows installer runs; only "quiet" is known.
  std::string install_mode = "quiet";
};

// An available update, as the feed announced it.
struct UpdateRecord {
  std::string version;          // the offered version (semantic version)
  std::string current_version;  // the running version it was compared with
  std::string download_url;     // the chosen package address
  std::string signature;        // base64 of the package's minisign signature file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as written in the feed
  std::string target;           // the platform key the package came from, or "" for a top-level one
  Json raw_json;                // the feed document as received
};

using PackageBytes = std::vector<unsigned char>;

// One configured updater. Its calls block the calling thread (network, disk);
// never call them on the event loop. Transfers fail soon after the app's stop
// is requested.
class Updater {
 public:
  virtual ~Updater() = default;

  // Any thread but the event loop's. A record when the feed offers a version
  // newer than the running one; nothing when it does not (or answers 204); an
  // error when no endpoint gave a usable feed.
  virtual Result<std::optional<UpdateRecord>> check() = 0;

  // Any thread but the event loop's. The whole package, its signature
  // verified against the settings' key; an error otherwise.
  virtual Result<PackageBytes> download(const UpdateRecord& update) = 0;

  // Any thread but the event loop's (unzipping and writing take time).
  // Verifies the package again, writes its installer to a new temporary folder
  // and starts it. On success the program is ending: the shell has been asked
  // to exit with status 0 (its clean-up runs), and the caller should do nothing
  // more. An error leaves the program running.
  virtual Status install(const UpdateRecord& update, const PackageBytes& package) = 0;

  // Whether this platform installs packages at all. Where it does not (Linux,
  // whose package manager updates the program), check() reports a newer
  // version without choosing a package (no address, no signature), once one
  // of the feed's packages vouches for it by its signed comment, and
  // download() and install() fail.
  virtual bool installs() const { return true; }
};

// The installer this program started last, kept in its config folder so that
// a start after an installation that did not take (the version still below
// the recorded one) can tell, and offer the update instead of installing it
// again and again.
struct StartedInstaller {
  std::string version;
  std::string sha256;  // of the package, lower-case hex
};

// "<config folder>/.update-started.json" beside the window state (see
// window_state_file()); empty when the base folder is unknown.
std::string started_installer_file(const std::string& identifier);
// Nothing when the file is missing, unreadable or not such a record.
std::optional<StartedInstaller> read_started_installer(const std::string& path);
// Replaces the file whole (a temporary file renamed over it).
Status write_started_installer(const std::string& path, const StartedInstaller& record);

// SHA-256 of a package, lower-case hex.
std::string package_sha256(const PackageBytes& package);
// <0, 0 or >0 by semantic-version precedence; nothing when either is not a
// semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The shell's facility. The running version, the program's own command-line
// arguments and the installer kind of the running copy come from the shell.
class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // Any thread. Fails when the settings are unusable: no endpoint, an address
  // that does not parse, a public key that is not a minisign key.
  virtual Result<std::unique_ptr<Updater>> build(const UpdaterSettings& settings) = 0;
};

}  // namespace shell
