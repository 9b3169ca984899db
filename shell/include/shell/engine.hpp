// Settings of the web engine as a whole: one set for every window of the
// program (WebView2 takes them once per environment; WebKitGTK once per web
// context). Typed, so that no backend searches switch text.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace shell {

struct EngineOptions {
  // Engine features to switch off, by their Chromium names. WebKitGTK has none
  // of these; the WebView2 backend passes them as --disable-features.
  std::vector<std::string> disabled_features;
  // False: timers of hidden pages run at full rate (both engines).
  bool background_timer_throttling = true;
  // Where the engine keeps cookies, storage and caches. Empty: the shell's
  // default, the per-user folders named by the identifier (see profile_folders).
  // When the folder cannot be made or written, the shell falls back to a
  // profile that lives in memory only (App::profile_persistent() says so).
  std::string profile_data_dir;
  std::string profile_cache_dir;
  // WebKitGTK: run the web processes in its bubblewrap sandbox (their own
  // namespaces, no network, a read-only view of the system). Where bubblewrap
  // is missing or cannot start, pages run without it. WebView2 always
  // sandboxes its renderers.
  bool web_process_sandbox = true;
  // How long the engine is given before it is asked again, when it would not
  // start or make a webview (WebView2: while an earlier browser process, one
  // with other arguments or one that just failed, is still ending). Tests
  // make it short.
  std::chrono::milliseconds retry_delay{1000};
};

// The Chromium command-line text for these options, as WebView2 takes it.
std::string browser_arguments(const EngineOptions& options);

// The per-user profile folders named by `identifier`: on Linux
// $XDG_DATA_HOME/<id> and $XDG_CACHE_HOME/<id> (with the XDG defaults under
// $HOME); on Windows both are %LOCALAPPDATA%\<id>. Empty when the base folder
// is unknown.
struct ProfileFolders {
  std::string data;
  std::string cache;
};
ProfileFolders profile_folders(const std::string& identifier);

}  // namespace shell
