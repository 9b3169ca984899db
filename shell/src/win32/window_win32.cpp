// The top-level window: an HWND holding the webview's controller. Operations
// from any thread, geometry in logical pixels (physical divided by the
// monitor's scale), and the window events.
#include <cmath>
#include <optional>
#include <utility>

#include <shellscalingapi.h>

#include "backend.hpp"
#include "../common/placement.hpp"
#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

int to_physical(int logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }
int to_logical(int physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

}  // namespace

WindowWin32::WindowWin32(AppWin32& app, WindowOptions options)
    : WindowCore(app, std::move(options)), app_(app), decorations_(options_.decorations) {}

WindowWin32::~WindowWin32() = default;

double WindowWin32::scale() const { return scale_for_window(hwnd_.get()); }

DWORD WindowWin32::style() const {
  if (fullscreen_) return WS_POPUP | WS_CLIPCHILDREN;
  DWORD s = decorations_ ? WS_OVERLAPPEDWINDOW : WS_POPUP | WS_MINIMIZEBOX;
  if (!options_.resizable) s &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  if (!options_.maximizable) s &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  if (!options_.minimizable) s &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  return s | WS_CLIPCHILDREN;
}

DWORD WindowWin32::ex_style() const {
  DWORD s = 0;
  if (options_.always_on_top) s |= WS_EX_TOPMOST;
  // A tool window has no taskbar button.
  s |= options_.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
  return s;
}

Status WindowWin32::show() {
  return post([](WindowWin32& w) {
    ShowWindow(w.hwnd_.get(), std::exchange(w.maximize_on_show_, false) ? SW_SHOWMAXIMIZED : SW_SHOW);
  });
}
Status WindowWin32::hide() {
  return post([](WindowWin32& w) { ShowWindow(w.hwnd_.get(), SW_HIDE); });
}
Status WindowWin32::unminimize() {
  return post([](WindowWin32& w) {
    if (IsIconic(w.hwnd_.get())) ShowWindow(w.hwnd_.get(), SW_RESTORE);
  });
}
Status WindowWin32::focus() {
  return post([](WindowWin32& w) {
    if (IsIconic(w.hwnd_.get())) ShowWindow(w.hwnd_.get(), SW_RESTORE);
    else ShowWindow(w.hwnd_.get(), std::exchange(w.maximize_on_show_, false) ? SW_SHOWMAXIMIZED : SW_SHOW);
    SetForegroundWindow(w.hwnd_.get());
    if (w.controller_) w.controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  });
}
Status WindowWin32::close() {
  return post([](WindowWin32& w) { PostMessageW(w.hwnd_.get(), WM_CLOSE, 0, 0); });
}

Result<bool> WindowWin32::is_minimized() {
  return query<bool>([](WindowWin32& w) { return IsIconic(w.hwnd_.get()) != FALSE; });
}
Result<bool> WindowWin32::is_visible() {
  return query<bool>([](WindowWin32& w) { return IsWindowVisible(w.hwnd_.get()) != FALSE; });
}

Result<WindowGeometry> WindowWin32::geometry() {
  return query<WindowGeometry>([](WindowWin32& w) {
    WindowGeometry g;
    HWND h = w.hwnd_.get();
    const double s = w.scale();
    RECT outer{}, client{};
    GetWindowRect(h, &outer);
    GetClientRect(h, &client);
    g.scale_factor = s;
    g.position = {to_logical(outer.left, s), to_logical(outer.top, s)};
    g.outer_size = {to_logical(outer.right - outer.left, s), to_logical(outer.bottom - outer.top, s)};
    g.inner_size = {to_logical(client.right - client.left, s), to_logical(client.bottom - client.top, s)};
    g.maximized = IsZoomed(h) != FALSE || w.maximize_on_show_;
    g.minimized = IsIconic(h) != FALSE;
    g.fullscreen = w.fullscreen_;
    g.decorations = w.decorations_;
    g.visible = IsWindowVisible(h) != FALSE;
    g.restored = w.normal_rect();
    return g;
  });
}

Status WindowWin32::set_position(Point p) {
  return post([p](WindowWin32& w) {
    // The scale of the monitor the point lies on, not the one the window leaves.
    double s = w.scale();
    for (const auto& m : list_monitors())
      if (m.bounds.contains(p)) s = m.scale_factor;
    SetWindowPos(w.hwnd_.get(), nullptr, to_physical(p.x, s), to_physical(p.y, s), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

Status WindowWin32::set_inner_size(Size size) {
  if (size.width <= 0 || size.height <= 0) return fail("a window needs a positive size");
  return post([size](WindowWin32& w) {
    const double s = w.scale();
    RECT r{0, 0, to_physical(size.width, s), to_physical(size.height, s)};
    AdjustWindowRectExForDpi(&r, w.style(), FALSE, w.ex_style(), GetDpiForWindow(w.hwnd_.get()));
    SetWindowPos(w.hwnd_.get(), nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

Status WindowWin32::set_maximized(bool on) {
  return post([on](WindowWin32& w) {
    w.maximize_on_show_ = false;
    if (on && !IsWindowVisible(w.hwnd_.get())) w.maximize_on_show_ = true;
    else ShowWindow(w.hwnd_.get(), on ? SW_MAXIMIZE : SW_RESTORE);
  });
}

std::optional<Rect> WindowWin32::normal_rect() const {
  HWND h = hwnd_.get();
  // Full screen, the placement to return to is the one kept before it.
  WINDOWPLACEMENT placement{sizeof placement};
  if (fullscreen_) placement = before_fullscreen_;
  else if (!GetWindowPlacement(h, &placement)) return std::nullopt;
  RECT r = placement.rcNormalPosition;
  // Workspace coordinates (work area based) for all but tool windows.
  HMONITOR monitor = MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{sizeof info};
  if (!(ex_style() & WS_EX_TOOLWINDOW) && GetMonitorInfoW(monitor, &info))
    OffsetRect(&r, info.rcWork.left - info.rcMonitor.left, info.rcWork.top - info.rcMonitor.top);
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  if (UINT x = 0, y = 0; SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x) dpi = x;
  const double s = dpi / 96.0;
  RECT frame{0, 0, 0, 0};
  DWORD normal_style = decorations_ ? WS_OVERLAPPEDWINDOW : WS_POPUP | WS_MINIMIZEBOX;
  if (!options_.resizable) normal_style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  AdjustWindowRectExForDpi(&frame, normal_style, FALSE, ex_style(), dpi);
  const int inner_w = (r.right - r.left) - (frame.right - frame.left);
  const int inner_h = (r.bottom - r.top) - (frame.bottom - frame.top);
  return Rect{{to_logical(r.left, s), to_logical(r.top, s)}, {to_logical(inner_w, s), to_logical(inner_h, s)}};
}

Status WindowWin32::set_fullscreen(bool on) {
  return post([on](WindowWin32& w) {
    if (on == w.fullscreen_) return;
    HWND h = w.hwnd_.get();
    if (on) {
      GetWindowPlacement(h, &w.before_fullscreen_);
      w.fullscreen_ = true;
      MONITORINFO info{sizeof info};
      GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &info);
      SetWindowLongPtrW(h, GWL_STYLE, static_cast<LONG_PTR>(w.style() | (IsWindowVisible(h) ? WS_VISIBLE : 0)));
      SetWindowPos(h, HWND_TOP, info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right - info.rcMonitor.left,
                   info.rcMonitor.bottom - info.rcMonitor.top, SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
    } else {
      w.fullscreen_ = false;
      SetWindowLongPtrW(h, GWL_STYLE, static_cast<LONG_PTR>(w.style() | (IsWindowVisible(h) ? WS_VISIBLE : 0)));
      SetWindowPlacement(h, &w.before_fullscreen_);
      SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    }
    w.event({WindowEvent::Kind::state_changed});
  });
}

Status WindowWin32::set_decorations(bool on) {
  return post([on](WindowWin32& w) {
    w.decorations_ = on;
    if (w.fullscreen_) return;
    HWND h = w.hwnd_.get();
    SetWindowLongPtrW(h, GWL_STYLE, static_cast<LONG_PTR>(w.style() | (IsWindowVisible(h) ? WS_VISIBLE : 0)));
    SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  });
}

// The press went to the webview's own window; taking it back and telling
// ours the caption was pressed starts the system's move loop.
Status WindowWin32::start_drag() {
  return post([](WindowWin32& w) {
    const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if (!(GetAsyncKeyState(button) & 0x8000)) return;
    POINT at{};
    GetCursorPos(&at);
    ReleaseCapture();
    SendMessageW(w.hwnd_.get(), WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
  });
}

void WindowWin32::event(WindowEvent e) { app_.window_event(*this, e); }

void WindowWin32::destroy() {
  if (hwnd_ && !closed_) {
    if (controller_) controller_->Close();
    hwnd_.reset();  // WM_DESTROY reports the window gone
  }
}

void WindowWin32::fit_webview() {
  if (!controller_) return;
  RECT client{};
  GetClientRect(hwnd_.get(), &client);
  controller_->put_Bounds(client);
}

// Messages arrive from inside CreateWindowExW too, before hwnd_ holds the handle.
LRESULT WindowWin32::message(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The thumbnail buttons' clicks, and the registered TaskbarButtonCreated.
  if (msg == WM_COMMAND || msg >= 0xC000)
    if (auto media = app_.media(); media && media->window_message(*this, h, msg, wp, lp)) return 0;
  switch (msg) {
    // Logging off or shutting down ends Lumora as its own quit does. Windows
    // may end the process as soon as WM_ENDSESSION returns, so what a quit
    // keeps is written before that.
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp) app_.end_session();
      return 0;
    case WM_CLOSE: {
      WindowEvent e{WindowEvent::Kind::close_requested};
      app_.window_event(*this, e);
      if (!e.prevent_close) DestroyWindow(h);
      return 0;
    }
    case WM_DESTROY: {
      auto keep = shared_from_this();
      if (auto media = app_.media()) media->window_destroyed(*this);
      closed_ = true;
      if (controller_) controller_->Close();
      view_ = {};
      controller_ = {};
      queue_.failed();
      event({WindowEvent::Kind::destroyed});
      (void)hwnd_.release();  // Windows is destroying it
      app_.forget(label());
      return 0;
    }
    // The system's own commands obey the window's options, as its frame's
    // buttons do: a page's caption region (double click, window menu) asks
    // for them whatever the styles, and DefWindowProc carries them out.
    case WM_SYSCOMMAND: {
      const WPARAM command = wp & 0xFFF0;
      if ((command == SC_MAXIMIZE && !options_.maximizable) || (command == SC_MINIMIZE && !options_.minimizable))
        return 0;
      break;
    }
    case WM_GETMINMAXINFO: {
      if (options_.min_inner_size) {
        const double s = scale_for_window(h);
        RECT r{0, 0, to_physical(options_.min_inner_size->width, s), to_physical(options_.min_inner_size->height, s)};
        AdjustWindowRectExForDpi(&r, style(), FALSE, ex_style(), GetDpiForWindow(h));
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
      }
      return 0;
    }
    case WM_SIZE: {
      fit_webview();
      const UINT kind = static_cast<UINT>(wp);
      const bool state_change = (kind == SIZE_MINIMIZED || kind == SIZE_MAXIMIZED || kind == SIZE_RESTORED) &&
                                kind != last_show_ && (kind != SIZE_RESTORED || last_show_ != SIZE_RESTORED);
      if (controller_) controller_->put_IsVisible(kind != SIZE_MINIMIZED);
      if (state_change) {
        last_show_ = kind;
        event({WindowEvent::Kind::state_changed});
      }
      const double s = scale_for_window(h);
      WindowEvent e{WindowEvent::Kind::resized};
      e.size = Size{to_logical(LOWORD(lp), s), to_logical(HIWORD(lp), s)};
      event(std::move(e));
      return 0;
    }
    case WM_MOVE: {
      if (IsIconic(h)) return 0;
      RECT outer{};
      GetWindowRect(h, &outer);
      const double s = scale_for_window(h);
      WindowEvent e{WindowEvent::Kind::moved};
      e.position = Point{to_logical(outer.left, s), to_logical(outer.top, s)};
      event(std::move(e));
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return 0;
    }
    case WM_DPICHANGED: {
      // Windows proposes the same logical size on the new monitor.
      const auto* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    // Focus is the window's: activated (and not minimized) or not. The
    // keyboard focus the window gets on activation is handed on to the
    // webview at once (WM_SETFOCUS), which takes it from the window itself;
    // that is no loss of focus for the program.
    case WM_ACTIVATE:
      if (LOWORD(wp) == WA_INACTIVE) event({WindowEvent::Kind::focus_lost});
      else if (!HIWORD(wp)) event({WindowEvent::Kind::focus_gained});
      break;  // the default sets the keyboard focus
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_DWMCOMPOSITIONCHANGED:
      // Windows 7 can switch composition off and on; glass must be asked for again.
      if (options_.backdrop) {
        apply_material();
        InvalidateRect(h, nullptr, TRUE);
      }
      break;
    case WM_ERASEBKGND:
      if (background_) {
        RECT client{};
        GetClientRect(h, &client);
        FillRect(reinterpret_cast<HDC>(wp), &client, background_.get());
        return 1;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

void WindowWin32::apply_material() {
  const auto& bg = options_.background;
  COLORREF paint = RGB(bg.r, bg.g, bg.b);
  if (options_.backdrop) {
    // Glass is painted black: DWM shows the material where the client's
    // pixels are; without glass the tint stands in for it.
    const Rgba tint = *options_.backdrop;
    paint = apply_backdrop(hwnd_.get(), tint) == Backdrop::tint ? RGB(tint.r, tint.g, tint.b) : RGB(0, 0, 0);
  }
  background_.reset(CreateSolidBrush(paint));
}

Status WindowWin32::build() {
  // A frameless window has no frame for DWM to hang its shadow on; the class
  // drop shadow needs none (and follows the user's "shadows under windows").
  const bool drop_shadow = !options_.decorations && options_.shadow;
  // Made at the default place first, so that its monitor's scale is known.
  HWND h = CreateWindowExW(ex_style(), drop_shadow ? shadow_window_class : window_class, widen(options_.title).c_str(),
                           style(), CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                           app_.instance(), this);
  if (!h) return fail("cannot make the window: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  hwnd_.reset(h);
  apply_material();
  if (auto media = app_.media()) media->window_built(*this);

  double s = scale_for_window(h);
  if (options_.position)
    for (const auto& m : list_monitors())
      if (m.bounds.contains(*options_.position)) s = m.scale_factor;
  RECT r{0, 0, to_physical(options_.inner_size.width, s), to_physical(options_.inner_size.height, s)};
  AdjustWindowRectExForDpi(&r, style(), FALSE, ex_style(), GetDpiForWindow(h));
  const int width = r.right - r.left, height = r.bottom - r.top;
  int x = 0, y = 0;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  MONITORINFO primary{sizeof primary};
  if (options_.position) {
    x = to_physical(options_.position->x, s);
    y = to_physical(options_.position->y, s);
  } else if ((style() & WS_POPUP) &&
             GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &primary)) {
    // CW_USEDEFAULT places a popup window at the screen's corner (made there,
    // the window already has the primary monitor's scale): centre it.
    const RECT& work = primary.rcWork;
    const Rect area{{work.left, work.top}, {work.right - work.left, work.bottom - work.top}};
    const Point at = centred_in(area, {width, height});
    x = at.x;
    y = at.y;
  } else {
    flags |= SWP_NOMOVE;
  }
  SetWindowPos(h, nullptr, x, y, width, height, flags);

  if (options_.visible) {
    ShowWindow(h, options_.focused ? SW_SHOW : SW_SHOWNOACTIVATE);
    UpdateWindow(h);
  }
  build_webview(app_.environment(), app_.engine_error());
  return {};
}

}  // namespace shell::win32
