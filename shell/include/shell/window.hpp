// A top-level window with one webview.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/geometry.hpp"
#include "shell/native.hpp"
#include "shell/result.hpp"
#include "shell/url.hpp"

namespace shell {

class Window;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class PageLoad { started, finished };

// What the engine said of the process behind a page (WindowEvent::engine_failed).
enum class EngineFailure {
  // The page's process ended (crash, memory limit, killed), or the engine's
  // browser process did and the webview was made again: the page is gone.
  ended,
  // The page's process stops answering. The engine says so again every few
  // seconds while it hangs (WebView2: about every 15 s), and a busy system
  // is enough for one report: the page is still there, and whether to give
  // up on it is the program's call.
  unresponsive,
};

// What a window reports to the program's window-event handler, on the event loop.
struct WindowEvent {
  enum class Kind {
    close_requested,  // set prevent_close to keep the window
    resized,          // inner size changed; minimizing and restoring report here too
    moved,            // position changed
    state_changed,    // maximized, minimized or full screen changed
    focus_gained,
    focus_lost,
    webview_ready,    // the webview exists; queued scripts and steps have run
    webview_failed,   // the webview could not be made; `error` says why
    // The engine process behind the page ended or stopped answering (crash,
    // memory limit, killed; `failure` says which). The window and its webview
    // remain, ready for a new load; a page that ended shows nothing live until
    // then. `error` says what happened.
    engine_failed,
    destroyed,
  };
  WindowEvent(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)
  Kind kind;
  std::optional<Size> size;       // resized: the new inner size
  std::optional<Point> position;  // moved: the new outer position
  std::string error;              // webview_failed, engine_failed
  EngineFailure failure = EngineFailure::ended;  // engine_failed
  // For close_requested: set to true to keep the window open.
  bool prevent_close = false;
};

// What the engine knows of a navigation when it asks. `main_frame` is empty
// when the engine cannot tell at this stage (WebKitGTK before 2.56 asks the
// same question for frames and the top frame).
struct NavigationRequest {
  Url url;
  std::optional<bool> main_frame;
  bool user_gesture = false;
  bool new_window = false;  // the page asked for a new window (target "_blank", window.open)
  bool redirect = false;    // a server redirect of a navigation already allowed
};

// Decides a top-level navigation before anything loads: true lets it go.
// Event-loop thread.
using NavigationHandler = std::function<bool(const NavigationRequest&)>;
// Event-loop thread: the top document started or finished loading.
using PageLoadHandler = std::function<void(Window&, PageLoad, const std::string& url)>;

struct WindowOptions {
  std::string label;
  // An absolute address, or the name of a built-in page ("index.html").
  std::string url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  std::optional<Point> position;  // empty: the system places the window
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool transparent = false;
  // The system's blurred, translucent material behind a transparent window,
  // with this tint; empty: none. Desktops without one get the tint alone.
  std::optional<Rgba> backdrop;
  Rgba background{255, 255, 255, 255};  // window and webview
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool visible = true;
  bool focused = true;  // take the focus when first shown
  // Runs at the start of every top-frame document, before the page's scripts.
  // Never in frames.
  std::string init_script;
  NavigationHandler on_navigation;
  PageLoadHandler on_page_load;
};

// The webview of a window is made asynchronously on WebView2 (at once on
// WebKitGTK). create_window returns the window at once; the window then
// reports webview_ready or webview_failed as a window event. Until then:
// - eval() and with_webview() are queued and run, in the order asked, right
//   before webview_ready is reported; if the webview fails they are dropped
//   (their Status was already returned);
// - url() answers the start address asked for;
// - the window operations (show, hide, geometry) work on the native window,
//   which exists from creation.
//
// Every member may be called from any thread unless it says otherwise.
// Requests from other threads are carried to the event loop in the order made;
// queries from other threads wait for the loop's answer. A window that has been
// closed answers every call with an error.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status focus() = 0;
  virtual Status close() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;

  // Place and state, in logical pixels (see geometry.hpp).
  virtual Result<WindowGeometry> geometry() = 0;
  virtual Status set_position(Point outer_position) = 0;
  virtual Status set_inner_size(Size size) = 0;
  virtual Status set_maximized(bool maximized) = 0;
  virtual Status set_fullscreen(bool fullscreen) = 0;
  virtual Status set_decorations(bool decorations) = 0;
  // Moves the window with the pointer while the primary button, pressed on the
  // page, stays down (a page's drag region); nothing happens once it is up.
  virtual Status start_drag() = 0;

  // Loads an absolute address, or a built-in page by name ("index.html"), as
  // the top document. The engine starts a new page process when it needs one.
  virtual Status load(std::string url) = 0;
  // Queues a script for the top document. Never waits for or reads its value.
  virtual Status eval(std::string script) = 0;
  // The address of the top document, as the engine reports it.
  virtual Result<std::string> url() = 0;
  // Runs `step` later on the event loop with the platform webview.
  virtual Status with_webview(std::function<void(NativeWebview)> step) = 0;
};

}  // namespace shell
