// The one web context of the program: where its profile lives, the settings
// that hold for every webview, and the web processes' sandbox.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "../common/profile.hpp"
#include "backend.hpp"

namespace shell::gtk {
namespace {

ProfileFolders folders_for(const ShellSpec& plan) {
  ProfileFolders folders{plan.engine.profile_data_dir, plan.engine.profile_cache_dir};
  const ProfileFolders fallback = profile_folders(plan.identity.identifier);
  if (folders.data.empty()) folders.data = fallback.data;
  if (folders.cache.empty()) folders.cache = fallback.cache;
  return folders;
}

std::vector<const char*> set_by_us;

// WebKitGTK starts each web process as `bwrap ... WebKitWebProcess` when the
// sandbox is on, with xdg-dbus-proxy beside it, both at these paths (fixed
// when WebKit is built). If either is missing, or bwrap cannot make its
// namespaces (a container without user namespaces, a kernel that forbids
// them), WebKit does not fall back: it aborts the whole program at the first
// page. So bwrap is tried first, the way the web process will need it, and
// the sandbox is switched on only when that worked; otherwise the fallback is
// WebKit's default, web processes without the sandbox, and pages still show.
constexpr const char* bwrap_path = "/usr/bin/bwrap";
constexpr const char* dbus_proxy_path = "/usr/bin/xdg-dbus-proxy";

// Started before GTK, waited for when the web context is made: the try
// overlaps GTK's start instead of adding to it. Spawned, not forked: a fork
// copies the page tables of a process with every library of GTK and WebKit
// mapped, and GSubprocess then waits for the child's exec, some 3 ms of the
// UI thread before its first window (tools/bench, --trace).
pid_t sandbox_try = -1;

bool sandbox_wanted(const EngineOptions& options) {
  // WebKit's own switch, set by the user, wins; then there is nothing to try.
  return options.web_process_sandbox && g_strcmp0(g_getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"), "1") != 0;
}

void start_sandbox_try() {
  if (sandbox_try > 0 || !g_file_test(bwrap_path, G_FILE_TEST_IS_EXECUTABLE) ||
      !g_file_test(dbus_proxy_path, G_FILE_TEST_IS_EXECUTABLE))
    return;
  const char* argv[] = {bwrap_path, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all",
                        "--die-with-parent", "true", nullptr};
  // Silent, with nothing of ours open in it, and the signals as a new
  // program expects them.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, bwrap_path, &files, &attributes, const_cast<char* const*>(argv), environ) == 0)
    sandbox_try = pid;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
}

// Whether the try ended well. It takes some 20 ms; one that has not ended
// within two seconds is stopped and counts as failed, so that a bwrap that
// hangs cannot keep the window from opening either.
bool sandbox_works() {
  if (sandbox_try <= 0) return false;
  const pid_t child = std::exchange(sandbox_try, -1);
  const gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // ECHILD: a parent that ignores SIGCHLD had it reaped unseen. Counted as
    // failed, as a bwrap that fails: the pages show, without the sandbox.
    if (r < 0 && errno != EINTR) return false;
    if (g_get_monotonic_time() >= end) break;
    g_usleep(1000);
  }
  kill(child, SIGKILL);
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace

void prepare_engine_environment(const EngineOptions& options) {
  // WEBKIT_DISABLE_DMABUF_RENDERER is left alone although it would save a
  // few MiB of the UI process (tools/bench): without that renderer WebKitGTK
  // has no compositing, and a transparent view (the mini player) then grows
  // opaque wherever it repaints.
  // After the environment is settled: no other thread may run while it changes.
  if (sandbox_wanted(options)) start_sandbox_try();
}

const std::vector<const char*>& engine_environment_set() { return set_by_us; }

Engine make_engine(const ShellSpec& plan) {
  Engine engine;
  const ProfileFolders folders = folders_for(plan);
  engine.persistent = !folders.data.empty() && !folders.cache.empty() && prepare_private_folder(folders.data) &&
                      prepare_private_folder(folders.cache);

  // Cookies, local storage, IndexedDB and service workers under the data
  // folder, the HTTP cache under the cache folder, as a browser keeps them.
  // A profile that cannot live there lives in memory for this run.
  Ref<WebKitWebsiteDataManager> data =
      engine.persistent ? Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
                              "base-data-directory", folders.data.c_str(), "base-cache-directory",
                              folders.cache.c_str(), nullptr))
                        : Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  engine.context = Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  if (engine.persistent) {
    const std::string cookies = folders.data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  if (sandbox_wanted(plan.engine)) {
    start_sandbox_try();  // when GTK was started without prepare_engine_environment
    engine.sandboxed = sandbox_works();
    // Before any web process exists: WebKit refuses the change later.
    webkit_web_context_set_sandbox_enabled(engine.context.get(), engine.sandboxed);
  }
  // One window, one site: a modest memory cache, and the disk cache kept.
  webkit_web_context_set_cache_model(engine.context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  return engine;
}

}  // namespace shell::gtk
