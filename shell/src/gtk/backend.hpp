// The Linux backend's parts, one file each:
//   app_gtk.cpp      the application, its event loop and shell::run
//   engine_gtk.cpp   the web context: profile folders, engine settings, sandbox
//   pages_gtk.cpp    the built-in pages, served from memory under their own scheme
//   window_gtk.cpp   the top-level window: operations, geometry, window events
//   webview_gtk.cpp  the webview: settings, navigation decisions, page loads, scripts
//   bridge_gtk.cpp   the page-command bridge's transport (script worlds, messages)
//   menu_gtk.cpp     the tray's menu (dbusmenu)
//   tray_gtk.cpp     the tray icon (StatusNotifierItem)
//   monitors_gtk.cpp monitors and work areas
//   opener_gtk.cpp   opening addresses in the default browser
//   instance_gtk.cpp one copy per user: the socket a later start hands over on
// Launch at login is posix/autostart_posix.cpp (no GTK in it).
#pragma once

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../common/autostart.hpp"
#include "../common/bridge_core.hpp"
#include "../common/bridge_transport.hpp"
#include "../common/instance_protocol.hpp"
#include "../common/loop_queue.hpp"
#include "../common/tasks.hpp"
#include "../common/webview_queue.hpp"
#include "../common/window_registry.hpp"
#include "../common/window_state.hpp"
#include "gobject.hpp"
#include "shell/app.hpp"

namespace shell::gtk {

class AppGtk;

// engine_gtk.cpp
struct Engine {
  Ref<WebKitWebContext> context;
  bool persistent = false;
  // The web processes run in WebKit's bubblewrap sandbox.
  bool sandboxed = false;
};
// Builds the one web context of the program. Never fails: a profile that
// cannot live on disk lives in memory.
Engine make_engine(const ShellSpec& plan);
// Before GTK starts: environment the engine reads at start-up. Names set here
// (and only those) are kept out of the programs Lumora launches.
// The sandbox's try starts here too, so that it runs while GTK starts.
void prepare_engine_environment(const EngineOptions& options);
const std::vector<const char*>& engine_environment_set();

// pages_gtk.cpp
inline constexpr const char* pages_scheme = "lumora";
void serve_builtin_pages(WebKitWebContext* context, const ShellSpec& plan);

// opener_gtk.cpp
Status open_with_default_handler(const std::string& url);

// monitors_gtk.cpp
std::vector<Monitor> list_monitors();

// instance_gtk.cpp: the running copy's end of the hand-over. Made before the
// app; event loop from serve() on.
class InstanceServer {
 public:
  struct Impl;
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  ~InstanceServer();
  // Event loop. Takes hand-overs from now on; each good one goes to `deliver`.
  void serve(std::function<void(instance::Handover)> deliver);

 private:
  std::unique_ptr<Impl> impl_;
};
struct InstanceClaim {
  // Another copy runs (and has this start's command line, or never answered):
  // end with status 0 now.
  bool end = false;
  // This copy is the one: its server. Null when it runs alone because no
  // private runtime folder or socket could be had.
  std::unique_ptr<InstanceServer> server;
};
// Before the app is built: become the one copy for (identifier, user), or
// hand argv[1..], the working directory and the activation token to it.
InstanceClaim claim_instance(const std::string& identifier, int argc, char** argv);

// bridge_gtk.cpp: the user content manager of one window, with the bridge in it.
class WindowGtk;
Result<Ref<WebKitUserContentManager>> make_content_manager(WindowGtk& window);

// menu_gtk.cpp: the one context menu of the program (the tray's), as a
// dbusmenu tree.
class MenuGtk {
 public:
  // Event loop.
  MenuGtk(AppGtk& app, const std::vector<MenuEntry>& entries, std::function<void(const std::string&)> on_click);
  std::shared_ptr<MenuItem> item(std::string_view id) const;
  DbusmenuMenuitem* root() const { return root_.get(); }

 private:
  std::function<void(const std::string&)> on_click_;
  Ref<DbusmenuMenuitem> root_;
  std::map<std::string, std::shared_ptr<MenuItem>, std::less<>> items_;
};

// tray_gtk.cpp: the tray icon as a StatusNotifierItem on the session bus.
// Event loop. `menu` may be null.
Result<std::shared_ptr<Tray>> make_tray(AppGtk& app, TrayOptions options, MenuGtk* menu);

class WindowGtk : public Window, public std::enable_shared_from_this<WindowGtk> {
 public:
  WindowGtk(AppGtk& app, WindowOptions options);
  ~WindowGtk() override;

  const std::string& label() const override { return options_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status focus() override;
  Status close() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<WindowGeometry> geometry() override;
  Status set_position(Point outer_position) override;
  Status set_inner_size(Size size) override;
  Status set_maximized(bool maximized) override;
  Status set_fullscreen(bool fullscreen) override;
  Status set_decorations(bool decorations) override;
  Status start_drag() override;
  Status load(std::string url) override;
  Status eval(std::string script) override;
  Result<std::string> url() override;
  Status with_webview(std::function<void(NativeWebview)> step) override;

  // Event loop. Makes the native window and its webview.
  Status build(WebKitWebContext* context);
  // Event loop. Closes the native window as the shell ends.
  void destroy();

  AppGtk& app() { return app_; }
  const WindowOptions& options() const { return options_; }
  WebKitWebView* view() const { return view_; }
  PageBridge& page_bridge() { return bridge_; }

 private:
  friend struct WindowSignals;
  friend struct WebviewSignals;
  // Carries a request to the event loop (or runs it now when already there).
  Status post(std::function<void(WindowGtk&)> fn);
  template <class T>
  Result<T> query(std::function<T(WindowGtk&)> fn);
  void event(WindowEvent e);
  Status build_webview(WebKitWebContext* context);
  void connect_window_signals();
  std::optional<Point> frame_position() const;
  // The window's present rectangle: frame position, inner size.
  Rect present_rect() const;
  // A configure in the normal state: the place it returns to when restored.
  void note_normal(Rect r);

  AppGtk& app_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  WebviewQueue queue_;
  PageBridge bridge_;
  std::atomic<bool> closed_{false};
  Size last_size_;
  Point last_position_;
  GdkWindowState last_state_ = GdkWindowState(0);
  // The last two places seen in the normal state. Window managers report a
  // maximize's new size and the state itself in either order, so the one
  // before the latest is kept for when the latest turns out to be the
  // maximized rectangle.
  std::optional<Rect> normal_, normal_before_;
  // Asked for while unmapped, when GDK has no state to tell.
  bool want_maximized_ = false;
  bool want_fullscreen_ = false;
  // The primary button's press on the page, while it is down: where a drag
  // region's move starts from.
  struct Press {
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> press_;
  void watch_presses(GtkWidget* view);
  void set_window_background();
  // Asks the compositor to blur what lies behind the window, where it can.
  bool blur_behind_ = false;
  // The window really shows what lies behind it (transparent, composited).
  bool see_through_ = false;
};

class AppGtk : public App {
 public:
  explicit AppGtk(ShellSpec plan);
  ~AppGtk() override;

  const AppIdentity& identity() const override { return spec_.identity; }
  const std::string& pages_origin() const override { return pages_origin_; }
  bool profile_persistent() const override { return engine_.persistent; }
  std::shared_ptr<Window> window(std::string_view label) override { return windows_.find(label); }
  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
  Status create_menu(std::vector<MenuEntry> entries, std::function<void(const std::string&)> on_click) override;
  std::shared_ptr<MenuItem> menu_item(std::string_view id) override;
  Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) override;
  std::vector<Monitor> monitors() override;
  bool dispatch(std::function<void()> fn) override;
  bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }
  bool spawn(std::function<void()> fn) override { return tasks_.post(std::move(fn)); }
  Status start_thread(std::function<void()> fn) override { return tasks_.start_thread(std::move(fn)); }
  const StopSignal& stop_signal() const override { return tasks_.stop_signal(); }
  void exit(int code) override;
  void exit_with_error(std::string error) override;
  Status open_url(std::string_view url) override;
  UpdaterService& updater() override { return *updater_; }
  Result<bool> autostart_enabled() override { return autostart::is_enabled(spec_.identity.identifier); }
  Status set_autostart(bool enabled) override {
    return autostart::set_enabled(spec_.identity.product_name, spec_.identity.identifier, spec_.autostart_args,
                                  enabled);
  }

  Result<int> run();

  // Backend side.
  const ShellSpec& plan() const { return spec_; }
  const BridgeCore& bridge() const { return bridge_; }
  void window_event(Window& w, WindowEvent& e);
  // A window's native side is gone.
  void forget(const std::string& label);
  // Event loop: a later start handed over (instance_gtk.cpp).
  void second_launch(instance::Handover h);

  // Set by shell::run before the loop starts.
  std::unique_ptr<UpdaterService> updater_;
  std::unique_ptr<InstanceServer> instance_server_;

 private:
  void quit(int code);

  ShellSpec spec_;
  std::string pages_origin_;
  BridgeCore bridge_;
  TaskOwner tasks_;
  std::thread::id loop_thread_;
  Engine engine_;
  LoopQueue loop_queue_;
  WindowRegistry<WindowGtk> windows_;
  std::unique_ptr<MenuGtk> menu_;
  std::unique_ptr<WindowStateKeeper> window_state_;
  std::vector<SourceId> signal_sources_;
  std::atomic<bool> quitting_{false};
  int exit_code_ = 0;
  std::string setup_error_;
};

}  // namespace shell::gtk
