// The Windows backend's parts, one file each:
//   app_win32.cpp      the application, its message loop and shell::run
//   engine_win32.cpp   the WebView2 environment: loader, profile folder, browser arguments
//   pages_win32.cpp    the built-in pages, served from memory on their https origin
//   window_win32.cpp   the top-level window: operations, geometry, window events
//   webview_win32.cpp  the controller: settings, navigation decisions, page loads, scripts,
//                      engine process failures
//   bridge_win32.cpp   the page-command bridge's transport (web messages)
//   menu_win32.cpp     menus
//   tray_win32.cpp     the notification-area icon
//   monitors_win32.cpp monitors and work areas
//   opener_win32.cpp   opening addresses in the default browser
//   instance_win32.cpp one copy per user: the pipe a later start hands over on
//   media_win32.cpp    the system media controls and the taskbar's thumbnail buttons
//   app_identity_win32.cpp the AppUserModelID, its display name and icon, the shortcut's ID
// Launch at login is os/win32/autostart_win32.cpp (in shell_common: no window in it).
#pragma once

#include <webview2_mingw.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../common/app_core.hpp"
#include "../common/bridge_transport.hpp"
#include "../common/webview_queue.hpp"
#include "shell/app.hpp"
#include "shell/handle.hpp"
#include "shell/win32/backdrop.hpp"
#include "shell/win32/com.hpp"

namespace shell::win32 {

// Owners of native handles (shell/handle.hpp; COM in shell/win32/com.hpp).

using WindowHandle = UniqueHandle<CloseWith<HWND, &DestroyWindow>>;
using IconHandle = UniqueHandle<CloseWith<HICON, &DestroyIcon>>;
using BrushHandle = UniqueHandle<CloseWith<HBRUSH, &DeleteObject>>;
using MenuHandle = UniqueHandle<CloseWith<HMENU, &DestroyMenu>>;
using ModuleHandle = UniqueHandle<CloseWith<HMODULE, &FreeLibrary>>;
// A string the engine allocated with CoTaskMemAlloc.
using CoString = UniqueHandle<CloseWith<LPWSTR, &CoTaskMemFree>>;

// A COM object answering one WebView2 callback interface with a function
// (the SDK's handlers are all IUnknown plus one Invoke).
template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// Makes a handler; the caller's reference is handed over to the engine's call.
template <class Interface, class... Args, class F>
Com<Interface> handler(F fn) {
  return Com<Interface>::adopt(new Handler<Interface, Args...>(std::function<HRESULT(Args...)>(std::move(fn))));
}

std::string hresult_text(HRESULT hr);

class AppWin32;
class WindowWin32;

// engine_win32.cpp: the one environment of the program, made asynchronously.
using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                     ICoreWebView2EnvironmentOptions* options,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
struct Engine {
  ModuleHandle loader;  // WebView2Loader.dll
  CreateEnvironment create = nullptr;
  std::wstring user_data;
  Com<ICoreWebView2EnvironmentOptions> options;
  Com<ICoreWebView2Environment> environment;
  bool persistent = false;
  std::string error;  // why no environment could be made
  int busy_retries = 0;
};
// Starts making the environment; `done` runs on the loop thread when it
// exists or has failed.
Status start_engine(AppWin32& app, Engine& engine, std::function<void()> done);
// Makes it again with what start_engine found; the old one stays if this fails.
void renew_engine(AppWin32& app, Engine& engine, std::function<void()> done);

// pages_win32.cpp: built-in pages served for https://<app_pages_host>/*.
Status serve_builtin_pages(AppWin32& app, ICoreWebView2* view);

// bridge_win32.cpp: the bridge's script and message handler on one webview.
Status attach_bridge(WindowWin32& window, ICoreWebView2* view);

// opener_win32.cpp
Status open_with_default_handler(const std::string& url);

// backdrop_win32.cpp: the material behind a window with a backdrop
// (shell/win32/backdrop.hpp). Event loop. Asks for the best material the
// system draws well behind `h`; the client area is glass (painted black)
// unless the answer is `tint`.
Backdrop apply_backdrop(HWND h, Rgba tint);

// monitors_win32.cpp
std::vector<Monitor> list_monitors();
double scale_for_window(HWND hwnd);

// instance_win32.cpp: before the app is built, become the one copy for
// (identifier, user), or hand argv[1..] and the working directory to it. The
// endpoint serves on a thread of its own, joined when it is released.
InstanceClaim claim_instance(const std::string& identifier, int argc, char** argv);

// menu_win32.cpp: the one context menu of the program (the tray's).
class MenuWin32 : public NativeMenu {
 public:
  // Event loop.
  MenuWin32(AppWin32& app, const std::vector<MenuEntry>& entries, std::function<void(const std::string&)> on_click);
  std::shared_ptr<MenuItem> item(std::string_view id) const override;
  HMENU handle() const { return menu_.get(); }
  // Event loop: a WM_COMMAND from this menu. True when it was one of ours.
  bool command(UINT id) const;

 private:
  std::function<void(const std::string&)> on_click_;
  MenuHandle menu_;
  std::map<std::string, std::shared_ptr<MenuItem>, std::less<>> items_;
  std::map<UINT, std::string> ids_;
};

class WindowWin32 : public WindowCore<WindowWin32> {
 public:
  WindowWin32(AppWin32& app, WindowOptions options);
  ~WindowWin32() override;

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

  // Event loop. Makes the native window; the webview follows asynchronously.
  Status build() override;
  // Event loop. The environment exists (or failed): make the controller.
  void build_webview(ICoreWebView2Environment* environment, const std::string& error);
  void destroy() override;
  // Event loop. The window procedure's work for this window.
  LRESULT message(HWND h, UINT msg, WPARAM wp, LPARAM lp);

  AppWin32& app() { return app_; }
  HWND hwnd() const { return hwnd_.get(); }
  ICoreWebView2* view() const { return view_.get(); }
  PageBridge& page_bridge() { return bridge_; }
  void event(WindowEvent e);
  // Event loop, while the webview is being made: a script for every document,
  // counted until the engine says it is in place.
  Status add_document_script(const std::string& script);

 private:
  friend struct WebviewEvents;
  void webview_made(ICoreWebView2Controller* controller);
  // The last document script is in place: the webview is ready, and the
  // first document starts.
  void scripts_in_place();
  void webview_failed(const std::string& error);
  // After a webview that could not be made: a new environment, then another
  // controller, later.
  void retry_webview();
  // Event loop. Reports engine_failed once the engine's own callback has returned.
  void report_engine_failed(std::string error, EngineFailure failure);
  // Event loop. The engine closed the controller with its browser process:
  // another is made for this window, and engine_failed follows once it exists.
  void make_webview_again();
  void fit_webview();
  DWORD style() const;
  DWORD ex_style() const;
  // The backdrop asked for (if any) and the brush the client is painted with.
  void apply_material();
  // Physical pixels of the window's monitor per logical pixel.
  double scale() const;
  // Where the window returns to when neither maximized, minimized nor full
  // screen: outer position and inner size, in logical pixels.
  std::optional<Rect> normal_rect() const;

  AppWin32& app_;
  WindowHandle hwnd_;
  BrushHandle background_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> view_;
  WebviewQueue queue_;
  // The webview being made replaces one whose browser process ended.
  bool remaking_ = false;
  // Times the webview being made was asked for again.
  int webview_retries_ = 0;
  static constexpr int webview_retry_limit = 3;
  // Counts the webviews made (and failed): a completion for an earlier one is ignored.
  unsigned webviews_ = 0;
  int scripts_pending_ = 0;
  // The navigation whose document started (ContentLoading), until it completes.
  std::optional<UINT64> committed_;
  PageBridge bridge_;
  bool decorations_ = true;
  bool fullscreen_ = false;
  WINDOWPLACEMENT before_fullscreen_{sizeof(WINDOWPLACEMENT)};
  UINT last_show_ = SIZE_RESTORED;
  // Maximized while hidden: ShowWindow would show it, so it waits for show().
  bool maximize_on_show_ = false;
};

// media_win32.cpp: the desktop's media controls on the first window with a
// taskbar button, attached when that window is made. Event loop only.
class MediaWin32 : public MediaControls {
 public:
  // A window's native side exists.
  virtual void window_built(WindowWin32& window) = 0;
  // A message to a window, before its own handling; true when taken.
  virtual bool window_message(WindowWin32& window, HWND h, UINT msg, WPARAM wp, LPARAM lp) = 0;
  // A window is being destroyed.
  virtual void window_destroyed(WindowWin32& window) = 0;
};
// app_identity_win32.cpp: at start, with COM: the process's AppUserModelID
// (the plan's identifier), its display name and icon for the user, and the
// same ID on the program's own Start menu shortcut.
void claim_app_identity(const ShellSpec& plan);

// Fails when the system has no media transport controls (wine).
Result<std::shared_ptr<MediaWin32>> make_media_controls(AppWin32& app, MediaControlsOptions options);

class AppWin32 : public BackendApp<AppWin32, WindowWin32, MenuWin32> {
 public:
  explicit AppWin32(ShellSpec plan);
  ~AppWin32() override;

  bool profile_persistent() const override { return engine_.persistent; }
  std::vector<Monitor> monitors() override;
  Status open_url(std::string_view url) override;

  Result<int> run(std::unique_ptr<InstanceEndpoint> instance);

  // Backend side.
  // Event loop: a message to the hidden message window. True when handled.
  bool message(UINT msg, WPARAM wp, LPARAM lp);
  HWND message_window() const { return message_window_.get(); }
  // Event loop: the tray's menu and its chosen command.
  HMENU menu_handle() const;
  void menu_command(UINT id);
  // Event loop: the environment when it exists; windows made before wait.
  ICoreWebView2Environment* environment() const { return engine_.environment.get(); }
  bool engine_settled() const { return engine_settled_; }
  const std::string& engine_error() const { return engine_.error; }
  HINSTANCE instance() const { return instance_; }
  HICON icon(bool small) const { return small ? small_icon_.get() : big_icon_.get(); }
  // Event loop: runs `fn` on the loop after `ms` milliseconds (a timer of the
  // message window; dropped if the program ends first).
  void later(unsigned ms, std::function<void()> fn);
  // Event loop: makes the environment again (the old one may serve a removed
  // runtime version); `done` runs on the loop when it exists or has failed.
  // Windows asking while a new one is being made wait for that one.
  void renew_engine(std::function<void()> done);
  // Event loop: the media controls, while they exist.
  std::shared_ptr<MediaWin32> media() const { return media_.lock(); }

 protected:
  bool wake_loop() override;
  void quit_loop() override { PostQuitMessage(0); }
  Result<std::shared_ptr<Tray>> build_tray(TrayOptions options) override;
  Result<std::shared_ptr<MediaControls>> build_media_controls(MediaControlsOptions options) override;
  void after_windows_destroyed() override;

 private:
  void engine_ready();

  HINSTANCE instance_ = nullptr;
  Engine engine_;
  std::map<UINT_PTR, std::function<void()>> timers_;
  std::vector<std::function<void()>> renewing_;  // waiting for the environment being made again
  UINT_PTR last_timer_ = 0;
  bool engine_settled_ = false;
  WindowHandle message_window_;
  IconHandle big_icon_, small_icon_;
  std::weak_ptr<MediaWin32> media_;
};

// The window class names. Frameless windows with a shadow get the system's
// drop shadow from a class of their own (CS_DROPSHADOW is a class style).
inline constexpr const wchar_t* window_class = L"LumoraWindow";
inline constexpr const wchar_t* shadow_window_class = L"LumoraShadowWindow";
inline constexpr const wchar_t* message_class = L"LumoraMessages";
// The message that drains the loop queue.
inline constexpr UINT wm_drain = WM_APP + 1;
// The tray icon's callback message (tray_win32.cpp).
inline constexpr UINT wm_tray = WM_APP + 2;

// tray_win32.cpp: the notification-area icon with the menu built by create_menu.
Result<std::shared_ptr<Tray>> make_tray(AppWin32& app, TrayOptions options);

}  // namespace shell::win32
