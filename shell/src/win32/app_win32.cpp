// The application and its message loop on the start-up thread. Work from
// other threads reaches the loop through a hidden message-only window.
#include <cstdio>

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
    : spec_(std::move(plan)),
      pages_origin_("https://" + spec_.app_pages_host),
      bridge_(spec_.commands, GrantTable(spec_.grants, pages_origin_)),
      tasks_(2),
      loop_thread_(std::this_thread::get_id()),
      instance_(GetModuleHandleW(nullptr)),
      windows_(spec_.exit_when_last_window_closed),
      window_state_(make_window_state_keeper(spec_)) {}

AppWin32::~AppWin32() = default;

Result<std::shared_ptr<Window>> AppWin32::create_window(WindowOptions options) {
  if (!on_loop_thread()) return fail("create_window must run on the event loop");
  options.url = start_address(options.url);
  auto w = std::make_shared<WindowWin32>(*this, std::move(options));
  if (auto added = windows_.add(w->label(), w); !added) return fail(added.error().message);
  if (auto built = w->build(); !built) {
    windows_.remove(w->label());
    return fail(built.error().message);
  }
  if (window_state_) window_state_->restore(*this, *w);
  return std::shared_ptr<Window>(w);
}

Status AppWin32::create_menu(std::vector<MenuEntry> entries, std::function<void(const std::string&)> on_click) {
  if (!on_loop_thread()) return fail("create_menu must run on the event loop");
  menu_ = std::make_unique<MenuWin32>(*this, entries, std::move(on_click));
  return {};
}

std::shared_ptr<MenuItem> AppWin32::menu_item(std::string_view id) { return menu_ ? menu_->item(id) : nullptr; }

Result<std::shared_ptr<Tray>> AppWin32::create_tray(TrayOptions options) {
  if (!on_loop_thread()) return fail("create_tray must run on the event loop");
  return make_tray(*this, std::move(options));
}

HMENU AppWin32::menu_handle() const { return menu_ ? menu_->handle() : nullptr; }

void AppWin32::menu_command(UINT id) {
  if (menu_) (void)menu_->command(id);
}

std::vector<Monitor> AppWin32::monitors() {
  // EnumDisplayMonitors answers on any thread.
  return list_monitors();
}

bool AppWin32::dispatch(std::function<void()> fn) {
  return loop_queue_.post(std::move(fn), [this] { PostMessageW(message_window_.get(), wm_drain, 0, 0); });
}

void AppWin32::exit(int code) {
  if (on_loop_thread()) quit(code);
  else (void)dispatch([this, code] { quit(code); });
}

Status AppWin32::open_url(std::string_view url) { return open_with_default_handler(std::string(url)); }

void AppWin32::window_event(Window& w, WindowEvent& e) {
  if (spec_.on_window_event) spec_.on_window_event(*this, w, e);
  if (e.kind == WindowEvent::Kind::close_requested && !e.prevent_close && window_state_) window_state_->capture(w);
}

void AppWin32::forget(const std::string& label) {
  if (windows_.remove(label) && !quitting_) (void)dispatch([this] { quit(0); });
}

void AppWin32::save_window_state() {
  if (!window_state_) return;
  std::vector<std::shared_ptr<Window>> open;
  for (auto& w : windows_.all()) open.push_back(w);
  (void)window_state_->save(open);
}

void AppWin32::end_session() {
  save_window_state();
  quit(0);
}

bool AppWin32::message(UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case wm_drain:
      loop_queue_.drain();
      return true;
    case WM_COMMAND:
      // Menus shown from the message window (the tray's) report here.
      return HIWORD(wp) == 0 && menu_ && menu_->command(LOWORD(wp));
    default:
      return false;
  }
}

void AppWin32::exit_with_error(std::string error) {
  auto end = [this, error = std::move(error)] {
    if (quitting_) return;
    setup_error_ = error;
    quit(1);
  };
  if (on_loop_thread()) end();
  else (void)dispatch(std::move(end));
}

void AppWin32::quit(int code) {
  if (quitting_.exchange(true)) return;
  exit_code_ = code;
  PostQuitMessage(code);
}

void AppWin32::engine_ready() {
  engine_settled_ = true;
  if (!engine_.environment) {
    // Without the engine no window can show anything: start-up fails.
    setup_error_ = engine_.error;
    quit(1);
    return;
  }
  if (spec_.setup)
    if (auto s = spec_.setup(*this); !s) {
      setup_error_ = "setup failed: " + s.error().message;
      quit(1);
      return;
    }
  // Starts handed over while the engine was starting meet a set-up program.
  for (auto& h : std::exchange(held_launches_, {})) second_launch(std::move(h));
}

Result<int> AppWin32::run() {
  WNDCLASSEXW messages{sizeof(WNDCLASSEXW)};
  messages.lpfnWndProc = &message_proc;
  messages.hInstance = instance_;
  messages.lpszClassName = message_class;
  if (!RegisterClassExW(&messages)) return fail("cannot register the message window: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  message_window_.reset(
      CreateWindowExW(0, message_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance_, this));
  if (!message_window_) return fail("cannot make the message window: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));

  big_icon_.reset(icon_from(spec_.icons, GetSystemMetrics(SM_CXICON)));
  small_icon_.reset(icon_from(spec_.icons, GetSystemMetrics(SM_CXSMICON)));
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
  // Hand-overs go through the loop queue; the program's handler runs there.
  if (instance_server_)
    (void)instance_server_->serve(*this, [this](instance::Handover h) {
      (void)dispatch([this, h = std::move(h)]() mutable { second_launch(std::move(h)); });
    });

  MSG msg;
  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  save_window_state();

  // Stop and join every background thread and task (their waits on the loop
  // give up); nothing posted from now on runs; windows go before the engine.
  tasks_.shutdown();
  loop_queue_.close();
  // Its thread is joined: a start from now on becomes the next running copy.
  instance_server_.reset();
  for (auto& w : windows_.all()) w->destroy();
  // Let the engine see its controllers go.
  for (int i = 0; i < 100 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  engine_.environment = {};
  message_window_.reset();
  UnregisterClassW(window_class, instance_);
  UnregisterClassW(shadow_window_class, instance_);
  UnregisterClassW(message_class, instance_);
  if (!setup_error_.empty()) return fail(setup_error_);
  return exit_code_;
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
  // First of all: a later start hands over and ends here.
  std::unique_ptr<win32::InstanceServer> instance;
  if (plan.on_second_launch) {
    auto claim = win32::claim_instance(plan.identity.identifier, argc, argv);
    if (claim.end) return 0;
    instance = std::move(claim.server);
  }
  Apartment apartment;
  if (FAILED(apartment.hr)) return fail("cannot start COM: " + win32::hresult_text(apartment.hr));
  // The manifest asks for per-monitor DPI awareness; this covers a build run without it.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  Result<int> result = 0;
  {
    win32::AppWin32 app(std::move(plan));
    app.instance_server_ = std::move(instance);
    auto host = update::platform_host(app.identity().version,
                                      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                      [&app] { app.exit(0); });
    host.http.stop = &app.stop_signal();
    app.updater_ = update::make_updater_service(std::move(host));
    result = app.run();
  }
  return result;
}

}  // namespace shell
