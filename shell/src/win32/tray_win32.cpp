// The tray icon: Shell_NotifyIconW on a hidden top-level window of its own
// (Explorer's "TaskbarCreated" broadcast reaches only top-level windows, and
// a popup menu needs a window that can take the foreground). A click or the
// keyboard's selection activates; the context-menu request opens the menu.
// When Explorer restarts the icon is added again.
#include "backend.hpp"
// After windows.h (backend.hpp).
#include <shellapi.h>
#include <windowsx.h>

#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

constexpr const wchar_t* tray_class = L"LumoraTray";
constexpr UINT icon_id = 1;

class TrayWin32 : public Tray, public std::enable_shared_from_this<TrayWin32> {
 public:
  TrayWin32(AppWin32& app, TrayOptions options) : app_(app), options_(std::move(options)) {}
  ~TrayWin32() override {
    if (window_) {
      NOTIFYICONDATAW data = base();
      Shell_NotifyIconW(NIM_DELETE, &data);
      SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
    }
  }

  Status start() {
    WNDCLASSEXW wc{sizeof(WNDCLASSEXW)};
    wc.lpfnWndProc = &TrayWin32::proc;
    wc.hInstance = app_.instance();
    wc.lpszClassName = tray_class;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return fail("cannot register the tray window: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    window_.reset(CreateWindowExW(WS_EX_TOOLWINDOW, tray_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  app_.instance(), this));
    if (!window_) return fail("cannot make the tray window: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Explorer runs at another integrity level on some systems: let its broadcast in.
    if (taskbar_created_) ChangeWindowMessageFilterEx(window_.get(), taskbar_created_, MSGFLT_ALLOW, nullptr);
    // At logon the program may start before the taskbar (or while it is too
    // busy to answer): the icon is then added when the taskbar announces
    // itself, and meanwhile tried again every few seconds. A second start
    // still reaches the program without it.
    if (!add()) SetTimer(window_.get(), retry_timer, retry_every_ms, nullptr);
    return {};
  }

  Status set_tooltip(std::string text) override {
    auto self = shared_from_this();
    auto apply = [self, text = std::move(text)] {
      self->options_.tooltip = text;
      NOTIFYICONDATAW data = self->base();
      data.uFlags = NIF_TIP | NIF_SHOWTIP;
      self->fill_tip(data);
      Shell_NotifyIconW(NIM_MODIFY, &data);
    };
    return app_.run_on_loop(std::move(apply));
  }

  HWND window() const { return window_.get(); }

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_.get();
    data.uID = icon_id;
    return data;
  }
  void fill_tip(NOTIFYICONDATAW& data) const {
    const std::wstring tip = widen(options_.tooltip);
    wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  }
  bool add() {
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = wm_tray;
    data.hIcon = app_.icon(true);
    fill_tip(data);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
  }

  void show_menu(POINT at) {
    HMENU menu = app_.menu_handle();
    if (!menu) return;
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window_.get());
    const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window_.get(), nullptr));
    PostMessageW(window_.get(), WM_NULL, 0, 0);
    if (chosen) app_.menu_command(chosen);
  }

  // NOTIFYICON_VERSION_4, per Microsoft's NOTIFYICONDATAW reference:
  // "LOWORD(lParam) contains notification events ... HIWORD(lParam) contains
  // the icon ID"; "GET_X_LPARAM(wParam) returns the X anchor coordinate".
  // Per Shell_NotifyIcon's: the shortcut menu comes as "a WM_CONTEXTMENU
  // message", activation as NIN_SELECT (mouse) or NIN_KEYSELECT (keyboard).
  // The button messages sent before them are left alone, or a click would
  // act twice.
  LRESULT message(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == wm_tray && HIWORD(lp) == icon_id) {
      switch (LOWORD(lp)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
          if (options_.on_activate) options_.on_activate();
          return 0;
        case WM_CONTEXTMENU:
          // At the anchor: a menu opened from the keyboard has no pointer to follow.
          show_menu({GET_X_LPARAM(wp), GET_Y_LPARAM(wp)});
          return 0;
        default:
          return 0;
      }
    }
    if (taskbar_created_ && msg == taskbar_created_) {
      if (add()) KillTimer(h, retry_timer);
      return 0;
    }
    if (msg == WM_TIMER && wp == retry_timer) {
      if (add() || ++retries_ >= retry_limit) KillTimer(h, retry_timer);
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TrayWin32*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    return self ? self->message(h, msg, wp, lp) : DefWindowProcW(h, msg, wp, lp);
  }

  AppWin32& app_;
  TrayOptions options_;
  WindowHandle window_;
  UINT taskbar_created_ = 0;
  static constexpr UINT_PTR retry_timer = 1;
  static constexpr UINT retry_every_ms = 2000;
  static constexpr int retry_limit = 60;
  int retries_ = 0;
};

}  // namespace

Result<std::shared_ptr<Tray>> make_tray(AppWin32& app, TrayOptions options) {
  auto tray = std::make_shared<TrayWin32>(app, std::move(options));
  if (auto s = tray->start(); !s) return fail(s.error().message);
  return std::shared_ptr<Tray>(tray);
}

}  // namespace shell::win32
