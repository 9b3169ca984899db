// The record of the last installer started, and the helpers the program needs
// to judge it.
#include "../window_state.hpp"
#include "minisign.hpp"
#include "semver.hpp"
#include "shell/app.hpp"
#include "shell/updater.hpp"

namespace shell {

std::string started_installer_file(const std::string& identifier) {
  const std::string state = window_state_file(identifier);
  const auto slash = state.find_last_of("/\\");
  if (state.empty() || slash == std::string::npos) return {};
  return state.substr(0, slash + 1) + ".update-started.json";
}

std::optional<StartedInstaller> read_started_installer(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = read_small_file(path, 4096);
  if (!text) return std::nullopt;
  auto doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto version = doc->find("version");
  auto hash = doc->find("sha256");
  if (version == doc->end() || !version->is_string() || hash == doc->end() || !hash->is_string()) return std::nullopt;
  return StartedInstaller{version->get<std::string>(), hash->get<std::string>()};
}

Status write_started_installer(const std::string& path, const StartedInstaller& record) {
  if (path.empty()) return fail("no folder for the update record");
  Json doc = Json::object();
  doc["version"] = record.version;
  doc["sha256"] = record.sha256;
  return write_file_atomically(path, doc.dump() + "\n");
}

std::string package_sha256(const PackageBytes& package) { return update::sha256_hex(package.data(), package.size()); }

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = update::parse_version(a);
  auto vb = update::parse_version(b);
  if (!va || !vb) return std::nullopt;
  const int c = update::compare(*va, *vb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace shell
