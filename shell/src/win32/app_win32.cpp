// The application and its message loop on the start-up thread. Work from
// other threads reaches the loop through a hidden message-only window.
#include <cstdio>
#include <utility>

#include "../common/update/updater_service.hpp"
#include "backend.hpp"
#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

LRESULT CALLBACK message_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* app = reinterpret_cast<AppWin32*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (app && app->message(msg, wp, lp)) return 0;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* w = reinterpret_cast<WindowWin32*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!w) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  return w->message(hwnd, msg, wp, lp);
}

// The largest and the small icon of the program, from the PNGs compiled in.
HICON icon_from(const std::vector<IconImage>& icons, int want) {
  const IconImage* best = nullptr;
  for (const auto& i : icons)
    if (!best || (i.size >= want && (best->size < want || i.size < best->size)) ||
        (best->size < want && i.size > best->size))
      best = &i;
  if (!best || !best->png) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(best->png), static_cast<DWORD>(best->png_size), TRUE, 0x00030000,
                                  want, want, LR_DEFAULTCOLOR);
}

}  // namespace

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  wchar_t* raw = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  std::string text = n && raw ? narrow(std::wstring_view(raw, n)) : std::string();
  if (raw) LocalFree(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

AppWin32::AppWin32(ShellSpec plan)
    : BackendApp(plan, "https://" + plan.app_pages_host), instance_(GetModuleHandleW(nullptr)) {}

AppWin32::~AppWin32() = default;

Result<std::shared_ptr<Tray>> AppWin32::build_tray(TrayOptions options) {
  return make_tray(*this, std::move(options));
}

Result<std::shared_ptr<MediaControls>> AppWin32::build_media_controls(MediaControlsOptions options) {
  if (media_.lock()) return fail("the media controls exist already");
  auto made = make_media_controls(*this, std::move(options));
  if (!made) return fail(made.error().message);
  media_ = *made;
  // Setup may have made the window they belong to already.
  for (auto& w : windows_as<WindowWin32>()) (*made)->window_built(*w);
  return std::shared_ptr<MediaControls>(*made);
}

HMENU AppWin32::menu_handle() const { return menu_as<MenuWin32>() ? menu_as<MenuWin32>()->handle() : nullptr; }

void AppWin32::menu_command(UINT id) {
  if (auto* menu = menu_as<MenuWin32>()) (void)menu->command(id);
}

std::vector<Monitor> AppWin32::monitors() {
  // EnumDisplayMonitors answers on any thread.
  return list_monitors();
}

// A full thread message queue refuses the post; the queue then gives the
// task back instead of waiting for a drain that would never come.
bool AppWin32::wake_loop() { return PostMessageW(message_window_.get(), wm_drain, 0, 0) != FALSE; }

Status AppWin32::open_url(std::string_view url) { return open_with_default_handler(std::string(url)); }

bool AppWin32::message(UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case wm_drain:
      drain_loop();
      return true;
    case WM_COMMAND:
      // Menus shown from the message window (the tray's) report here.
      return HIWORD(wp) == 0 && menu_as<MenuWin32>() && menu_as<MenuWin32>()->command(LOWORD(wp));
    case WM_TIMER: {
      auto it = timers_.find(wp);
      if (it == timers_.end()) return false;
      KillTimer(message_window_.get(), wp);
      auto fn = std::move(it->second);
      timers_.erase(it);
      if (!ending()) fn();
      return true;
    }
    default:
      return false;
  }
}

void AppWin32::later(unsigned ms, std::function<void()> fn) {
  const UINT_PTR id = ++last_timer_;
  timers_.emplace(id, std::move(fn));
  if (SetTimer(message_window_.get(), id, ms, nullptr)) return;
  // No timer to be had: at once, from the loop, rather than never.
  auto it = timers_.find(id);
  auto now = std::move(it->second);
  timers_.erase(it);
  (void)dispatch(std::move(now));
}

void AppWin32::renew_engine(std::function<void()> done) {
  renewing_.push_back(std::move(done));
  if (renewing_.size() > 1) return;
  win32::renew_engine(*this, engine_, [this] {
    for (auto& fn : std::exchange(renewing_, {})) fn();
  });
}

void AppWin32::engine_ready() {
  engine_settled_ = true;
  // Without the engine no window can show anything: start-up fails.
  if (!engine_.environment) fail_start(engine_.error);
  else (void)run_setup();
}

void AppWin32::after_windows_destroyed() {
  // Let the engine see its controllers go.
  MSG msg;
  for (int i = 0; i < 100 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  engine_.environment = {};
}

Result<int> AppWin32::run(std::unique_ptr<InstanceEndpoint> instance) {
  WNDCLASSEXW messages{sizeof(WNDCLASSEXW)};
  messages.lpfnWndProc = &message_proc;
  messages.hInstance = instance_;
  messages.lpszClassName = message_class;
  if (!RegisterClassExW(&messages)) return fail("cannot register the message window: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  message_window_.reset(
      CreateWindowExW(0, message_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance_, this));
  if (!message_window_) return fail("cannot make the message window: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));

  big_icon_.reset(icon_from(plan().icons, GetSystemMetrics(SM_CXICON)));
  small_icon_.reset(icon_from(plan().icons, GetSystemMetrics(SM_CXSMICON)));
  WNDCLASSEXW windows{sizeof(WNDCLASSEXW)};
  windows.style = CS_HREDRAW | CS_VREDRAW;
  windows.lpfnWndProc = &window_proc;
  windows.hInstance = instance_;
  windows.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windows.hIcon = big_icon_.get();
  windows.hIconSm = small_icon_.get();
  windows.lpszClassName = window_class;
  if (!RegisterClassExW(&windows)) return fail("cannot register the window class: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  windows.style |= CS_DROPSHADOW;
  windows.lpszClassName = shadow_window_class;
  if (!RegisterClassExW(&windows))
    return fail("cannot register the window class: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));

  if (auto started = start_engine(*this, engine_, [this] { engine_ready(); }); !started) return fail(started.error().message);
  // Setup waits for the engine (engine_ready); hand-overs meanwhile are held.
  adopt_instance_endpoint(std::move(instance));
  begin();

  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  auto result = finish();
  message_window_.reset();
  UnregisterClassW(window_class, instance_);
  UnregisterClassW(shadow_window_class, instance_);
  UnregisterClassW(message_class, instance_);
  return result;
}

}  // namespace shell::win32

namespace shell {

namespace {
// The COM apartment of the UI thread, for as long as run() runs.
struct Apartment {
  HRESULT hr = OleInitialize(nullptr);
  ~Apartment() {
    if (SUCCEEDED(hr)) OleUninitialize();
  }
};
}  // namespace

Result<int> run(ShellSpec plan, int argc, char** argv) {
  // Libraries loaded by name from here on (by the program, the WebView2
  // loader, or the system on its behalf) come from the program's folder or
  // System32, never the current folder or PATH. lumora.exe asks first thing
  // in main(); this covers any other program on the shell.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Then: a later start hands over and ends here.
  auto claim = claim_if_single(plan, argc, argv, &win32::claim_instance);
  if (claim.end) return claim.failure.empty() ? Result<int>(0) : fail(claim.failure);
  Apartment apartment;
  if (FAILED(apartment.hr)) return fail("cannot start COM: " + win32::hresult_text(apartment.hr));
  win32::claim_app_identity(plan);
  // The manifest asks for per-monitor DPI awareness; this covers a build run without it.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  Result<int> result = 0;
  {
    win32::AppWin32 app(std::move(plan));
    app.updater_ = update::make_app_updater(app, argc, argv);
    result = app.run(std::move(claim.endpoint));
  }
  return result;
}

}  // namespace shell
