// The per-user profile folders, the XDG way.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../../common/profile.hpp"
#include "shell/app.hpp"
#include "shell/engine.hpp"

namespace shell {
namespace {

// $VAR when it is an absolute path, else $HOME + fallback; empty when neither.
std::string xdg_base(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + fallback;
  return {};
}

}  // namespace

ProfileFolders profile_folders(const std::string& identifier) {
  ProfileFolders out;
  if (auto data = xdg_base("XDG_DATA_HOME", "/.local/share"); !data.empty()) out.data = data + "/" + identifier;
  if (auto cache = xdg_base("XDG_CACHE_HOME", "/.cache"); !cache.empty()) out.cache = cache + "/" + identifier;
  return out;
}

std::string window_state_file(const std::string& identifier) {
  const auto config = xdg_base("XDG_CONFIG_HOME", "/.config");
  if (config.empty() || identifier.empty()) return {};
  return config + "/" + identifier + "/.window-state.json";
}

Status prepare_private_folder(const std::string& path) {
  if (path.empty() || path[0] != '/') return fail("no absolute folder for the profile");
  // Parents as a user's own tools would make them; the profile itself private.
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string parent = path.substr(0, at);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
      return fail("cannot make " + parent + ": " + std::strerror(errno));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot make " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(path + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(path + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return fail("cannot make " + path + " private: " + std::strerror(errno));
  if (::access(path.c_str(), W_OK | X_OK) != 0) return fail(path + " is not writable: " + std::strerror(errno));
  return {};
}

}  // namespace shell
