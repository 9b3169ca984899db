// The application handle: windows, shared state, the event loop and the facilities.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/engine.hpp"
#include "shell/fetch.hpp"
#include "shell/geometry.hpp"
#include "shell/grants.hpp"
#include "shell/media.hpp"
#include "shell/menu.hpp"
#include "shell/result.hpp"
#include "shell/stop.hpp"
#include "shell/tray.hpp"
#include "shell/updater.hpp"
#include "shell/window.hpp"

namespace shell {

// Who the application is. Fixed at build time.
struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user data folders
};

class App {
 public:
  virtual ~App() = default;

  virtual const AppIdentity& identity() const = 0;

  // Any thread. The origin under which this backend serves the built-in pages
  // ("lumora://lumora.localhost" on WebKitGTK, "https://lumora.localhost" on
  // WebView2). Nothing else names it.
  virtual const std::string& pages_origin() const = 0;
  // Any thread. The address of a built-in page ("index.html").
  std::string builtin_url(std::string_view page) const;
  // Any thread. A window's start address: absolute addresses as given, a bare
  // page name as the built-in page's address.
  std::string start_address(std::string_view url_or_page) const;
  // Any thread. False when the engine could not keep its profile on disk and
  // runs with one in memory (nothing the pages store survives a restart).
  virtual bool profile_persistent() const = 0;

  // Any thread. The window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Event-loop thread only. Fails when the label is taken or the platform refuses.
  virtual Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;
  // Event-loop thread only. Builds the tray's context menu; item handles are
  // then found with menu_item().
  virtual Status create_menu(std::vector<MenuEntry> entries,
                             std::function<void(const std::string& id)> on_click) = 0;
  // Any thread. A built menu item, or null.
  virtual std::shared_ptr<MenuItem> menu_item(std::string_view id) = 0;
  // Event-loop thread only. Shows the tray icon with the program's icon and
  // the menu built with create_menu. Fails where the desktop has no tray.
  virtual Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) = 0;
  // Event-loop thread only. Puts the program in the desktop's media controls;
  // fails where this desktop (or this build) has none, and the program runs
  // without them.
  virtual Result<std::shared_ptr<MediaControls>> create_media_controls(MediaControlsOptions options) = 0;
  // Any thread. The monitors present now; empty when the system cannot say.
  virtual std::vector<Monitor> monitors() = 0;

  // Any thread. Runs `fn` on the event loop. False when the loop is gone; `fn`
  // is then destroyed without running. While the shell joins its threads at the
  // end, calls are still taken but never run.
  virtual bool dispatch(std::function<void()> fn) = 0;
  // Any thread but the event loop's own (where waiting would deadlock): runs
  // `fn` on the event loop and waits until it has run. Fails without running
  // `fn` once stop is requested, so that a thread the shell joins never waits
  // for a loop that has ended.
  Status dispatch_wait(std::function<void()> fn);
  // Any thread. Runs `fn` now when called on the event loop, else as
  // dispatch() does. Fails (without running `fn`) when the loop has ended.
  Status run_on_loop(std::function<void()> fn);
  virtual bool on_loop_thread() const = 0;
  // Any thread. Runs `fn` on the async pool. False when the app is ending or
  // no pool thread can start; `fn` is then destroyed without running. A task
  // still queued when the app ends never runs; a running one is joined. An
  // exception from `fn` ends only `fn`.
  virtual bool spawn(std::function<void()> fn) = 0;
  // Any thread. Runs `fn` on a new thread that the shell owns and joins before
  // run() returns; every wait in `fn` must watch stop_signal(). An exception
  // from `fn` ends only `fn`. Fails when no thread can start or the app is ending.
  virtual Status start_thread(std::function<void()> fn) = 0;
  // Any thread. Requested once, as run() ends (see run()).
  virtual const StopSignal& stop_signal() const = 0;
  // Any thread. Ends the event loop after the shell's clean-up; run() returns `code`.
  virtual void exit(int code) = 0;
  // Any thread. Start-up failed after setup returned (the main window's
  // webview could not be made): ends the event loop as exit() does, and run()
  // fails with `error`. The first of these calls or exit() wins.
  virtual void exit_with_error(std::string error) = 0;

  // Any thread. Opens an address in the user's default browser (or mail client).
  virtual Status open_url(std::string_view url) = 0;
  // Any thread but the event loop's: blocks until the answer is in. A GET
  // through the shell's HTTP client (redirects followed, never from https to
  // http). Fails for an address that is neither https nor plain http to this
  // machine, on network and TLS errors, a body over max_body, the deadline, and
  // soon after stop is requested. Any status is an answer.
  virtual Result<FetchAnswer> fetch(const FetchRequest& request) = 0;
  // Any thread. An image decoded by the platform's codecs (PNG, JPEG, GIF and
  // WebP; SVG on Linux, refused on Windows) and encoded as PNG, scaled down to
  // fit in max_px × max_px with its aspect kept, never up. Decoded in a helper
  // process of the program (shell/image_helper.hpp) with limits on memory, CPU
  // and wall time, killed at once when stop is requested. Fails for bytes that
  // are no image the platform reads, a picture declaring more than 16
  // megapixels, a JPEG of too many scans, and a decode past the limits.
  // Animations give their first frame.
  virtual Result<std::vector<unsigned char>> image_to_png(const std::vector<unsigned char>& bytes, int max_px) = 0;
  // Any thread. The profile's cache folder, where the program may keep files
  // it can make again (it may not exist yet); empty when the profile lives in
  // memory (App::profile_persistent()) or its place is unknown.
  virtual std::string cache_folder() const = 0;
  // Any thread. The updater service (feed, download, signature, installer).
  virtual UpdaterService& updater() = 0;
  // Any thread. Launch at login, the desktop's own way: started with
  // ShellSpec::autostart_args (Windows: a value under HKCU\...\Run named by
  // the identifier; Linux: an XDG autostart entry named by the identifier).
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status set_autostart(bool enabled) = 0;

  // Shared state: one object per type, registered once, reachable from any
  // thread. manage() returns false (and keeps the first) when T is registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::move(object)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// A built-in page: gzip-compressed bytes compiled into the program
// (cmake/embed_pages.cmake).
struct BuiltinPage {
  std::string name;       // "index.html"
  std::string mime_type;  // "text/html"
  const unsigned char* gzip = nullptr;
  std::size_t gzip_size = 0;
};

// One size of the program's icon: PNG bytes compiled into the program.
struct IconImage {
  int size = 0;  // width and height in pixels
  const unsigned char* png = nullptr;
  std::size_t png_size = 0;
};

// Everything the shell needs before its event loop starts.
struct ShellSpec {
  AppIdentity identity;
  // The host under which the built-in pages are served; the backend chooses
  // the scheme (App::pages_origin).
  std::string app_pages_host;
  std::vector<BuiltinPage> pages;
  EngineOptions engine;
  // The program's icon at several sizes; every window and the tray use it.
  std::vector<IconImage> icons;
  std::vector<Command> commands;
  // Grants of the program's commands. The shell adds the built-in origin.
  std::vector<Grant> grants;
  // Runs once on the event loop when it is ready; a failure ends the program.
  std::function<Status(App&)> setup;
  // Every window event of every window.
  std::function<void(App&, Window&, WindowEvent&)> on_window_event;
  // Set: at most one copy runs per user; a later start hands its arguments
  // and working directory to this one (on its event loop) and ends with
  // status 0. Unset: copies run side by side.
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_launch;
  // The arguments launch at login starts the program with (App::set_autostart).
  std::vector<std::string> autostart_args;
  // True: the program ends when its last window has closed. A program that
  // lives in the tray sets it to false.
  bool exit_when_last_window_closed = true;
  // True: Ctrl+Q in any window ends the program with 0, as exit(0) does
  // (Linux desktops' quit shortcut; a desktop without a tray host has no
  // other way to quit a program that closing only hides).
  bool quit_on_ctrl_q = false;
  // Set: every window's size, place and look are restored when it is created
  // and saved when the program ends, in this file (empty: the platform's
  // place, see window_state_file()).
  bool remember_windows = false;
  std::string window_state_path;
};

// Where the window-state file lives by default: $XDG_CONFIG_HOME/<identifier>/
// .window-state.json (with $HOME/.config when the variable is unset or not
// absolute); on Windows %APPDATA%\<identifier>\.window-state.json. Empty
// when the base folder is unknown.
std::string window_state_file(const std::string& identifier);

// Builds the shell and runs its event loop on this thread; returns the exit
// status. Fails (before any window exists) when the shell cannot be built.
//
// Background work ends before run() returns: once the loop has ended, the
// shell requests stop, refuses new threads and pool tasks, drops pool tasks
// that have not started, and joins every owned thread and running task. It
// joins rather than making late callbacks do nothing, so that work may hold
// `App&` and its shared state plainly, with no weak handles checked at every
// step; in return every blocking wait watches the stop signal (the update
// clock, HTTP transfers, the presence channel), which keeps the join short.
// Calls to dispatch() made while the shell joins are never run.
Result<int> run(ShellSpec plan, int argc, char** argv);

}  // namespace shell
