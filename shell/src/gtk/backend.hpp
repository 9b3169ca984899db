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
// Launch at login is os/posix/autostart_posix.cpp (no GTK in it).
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

#include "../common/app_core.hpp"
#include "../common/bridge_transport.hpp"
#include "../common/webview_queue.hpp"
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

// instance_gtk.cpp: before the app is built, become the one copy for
// (identifier, user), or hand argv[1..], the working directory and the
// activation token to it. The endpoint is served on the event loop.
InstanceClaim claim_instance(const std::string& identifier, int argc, char** argv);

// bridge_gtk.cpp: the user content manager of one window, with the bridge in it.
class WindowGtk;
Result<Ref<WebKitUserContentManager>> make_content_manager(WindowGtk& window);

// menu_gtk.cpp: the one context menu of the program (the tray's), as a
// dbusmenu tree.
class MenuGtk : public NativeMenu {
 public:
  // Event loop.
  MenuGtk(AppGtk& app, const std::vector<MenuEntry>& entries, std::function<void(const std::string&)> on_click);
  std::shared_ptr<MenuItem> item(std::string_view id) const override;
  DbusmenuMenuitem* root() const { return root_.get(); }

 private:
  std::function<void(const std::string&)> on_click_;
  Ref<DbusmenuMenuitem> root_;
  std::map<std::string, std::shared_ptr<MenuItem>, std::less<>> items_;
};

// tray_gtk.cpp: the tray icon as a StatusNotifierItem on the session bus.
// Event loop. `menu` may be null.
Result<std::shared_ptr<Tray>> make_tray(AppGtk& app, TrayOptions options, MenuGtk* menu);
Result<std::shared_ptr<MediaControls>> make_media_controls(AppGtk& app, MediaControlsOptions options);

class WindowGtk : public WindowCore<WindowGtk> {
 public:
  WindowGtk(AppGtk& app, WindowOptions options);
  ~WindowGtk() override;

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
  Status build() override;
  void destroy() override;

  AppGtk& app() { return app_; }
  WebKitWebView* view() const { return view_; }
  PageBridge& page_bridge() { return bridge_; }

 private:
  friend struct WindowSignals;
  friend struct WebviewSignals;
  void event(WindowEvent e);
  Status build_webview(WebKitWebContext* context);
  void connect_window_signals();
  std::optional<Point> frame_position() const;
  // The window's present rectangle: frame position, inner size.
  Rect present_rect() const;
  // A configure in the normal state: the place it returns to when restored.
  void note_normal(Rect r);

  AppGtk& app_;
  GtkWidget* window_ = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  WebviewQueue queue_;
  PageBridge bridge_;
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

class AppGtk : public BackendApp<AppGtk, WindowGtk, MenuGtk> {
 public:
  explicit AppGtk(ShellSpec plan);
  ~AppGtk() override;

  bool profile_persistent() const override { return engine_.persistent; }
  std::vector<Monitor> monitors() override;
  Status open_url(std::string_view url) override;

  Result<int> run(std::unique_ptr<InstanceEndpoint> instance);

  // Backend side.
  WebKitWebContext* engine_context() const { return engine_.context.get(); }
  // Event loop. The program's icons, decoded and made every window's default
  // the first time a window is about to be realized: after its page began to
  // load, so the decoding does not hold back the web process's start.
  void apply_icons_once();

 protected:
  bool wake_loop() override;
  void quit_loop() override { gtk_main_quit(); }
  Result<std::shared_ptr<Tray>> build_tray(TrayOptions options) override;
  Result<std::shared_ptr<MediaControls>> build_media_controls(MediaControlsOptions options) override {
    return make_media_controls(*this, std::move(options));
  }
  void deliver_launch(instance::Handover h) override;
  void before_windows_destroyed() override { signal_sources_.clear(); }
  void after_windows_destroyed() override;

 private:
  Engine engine_;
  std::vector<SourceId> signal_sources_;
  bool icons_applied_ = false;
};

}  // namespace shell::gtk
