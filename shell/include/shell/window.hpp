// A top-level window with one webview.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/result.hpp"
#include "shell/url.hpp"

namespace shell {

class Window;

struct Size {
  int width = 0;
  int height = 0;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class PageLoad { started, finished };

// What a window reports to the program's window-event handler.
struct WindowEvent {
  enum class Kind { close_requested, resized, moved, focus_gained, focus_lost, destroyed };
  Kind kind;
  // For close_requested: set to true to keep the window open.
  bool prevent_close = false;
};

// Decides a top-level navigation before anything loads: true lets it go.
// Called on the event-loop thread with the parsed address.
using NavigationHandler = std::function<bool(const Url&)>;
// Called on the event-loop thread when the top document starts or finishes loading.
using PageLoadHandler = std::function<void(Window&, PageLoad, const std::string& url)>;

struct WindowOptions {
  std::string label;
  // An absolute address, or the name of a built-in page ("index.html").
  std::string url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  Rgba background{255, 255, 255, 255};  // window and webview
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool visible = true;
  // Extra engine arguments (Chromium switches on WebView2; see the GTK backend
  // for what it does with them).
  std::string browser_args;
  // Runs at the start of every top-frame document, before the page's scripts.
  std::string init_script;
  NavigationHandler on_navigation;
  PageLoadHandler on_page_load;
};

// Every member may be called from any thread unless it says otherwise. Requests
// from other threads are carried to the event loop in the order made; queries
// from other threads wait for the loop's answer. A window that has been closed
// answers every call with an error. A backend whose webview is made
// asynchronously (WebView2) returns the window at once and holds scripts and
// webview steps until the webview exists, in the order they were asked for.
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

  // Queues a script for the top document. Never waits for or reads its value.
  virtual Status eval(std::string script) = 0;
  // The address of the top document.
  virtual Result<std::string> url() = 0;
  // Runs `step` later on the event loop with the platform webview
  // (WebKitWebView* on Linux, ICoreWebView2Controller* on Windows).
  virtual Status with_webview(std::function<void(void* native)> step) = 0;
};

}  // namespace shell
