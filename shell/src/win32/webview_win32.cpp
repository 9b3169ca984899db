// The webview: a controller in the window, its settings, the navigation
// decisions, page loads and scripts, and what follows when the engine's
// processes behind it fail.
#include <utility>

#include "../common/opener.hpp"
#include "backend.hpp"
#include "drag_regions_webview2_js.hpp"
#include "shell/win32/text.hpp"

namespace shell::win32 {

Status WindowWin32::eval(std::string script) {
  return post([script = std::move(script)](WindowWin32& w) {
    w.queue_.run_or_queue([&w, script] {
      if (w.view_) w.view_->ExecuteScript(widen(script).c_str(), nullptr);
    });
  });
}

// Queued like eval: a webview still being made (or made again) loads it when
// ready.
Status WindowWin32::load(std::string url) {
  return post([url = app_.start_address(url)](WindowWin32& w) {
    w.queue_.run_or_queue([&w, url] {
      if (w.view_) w.view_->Navigate(widen(url).c_str());
    });
  });
}

Result<std::string> WindowWin32::url() {
  return query<std::string>([](WindowWin32& w) {
    CoString source;
    if (w.view_ && SUCCEEDED(w.view_->get_Source(source.put())) && source && *source.get()) return narrow(source.get());
    return w.options_.url;
  });
}

Status WindowWin32::with_webview(std::function<void(NativeWebview)> step) {
  return post([step = std::move(step)](WindowWin32& w) {
    w.queue_.run_or_queue([&w, step] {
      if (w.controller_) step(NativeWebview{w.controller_.get()});
    });
  });
}

// WebView2's events for the webview.
//
// NavigationStarting is the top frame's: the program's rules decide it.
// Frames' navigations go on (as on WebKitGTK, where frames load freely) except
// for addresses the webview cannot show, which stay unopened. A request for a
// new window never opens one: a user's click hands its address to the default
// browser.
struct WebviewEvents {
  static bool decide(WindowWin32& w, const NavigationRequest& request) {
    if (!w.options_.on_navigation) return true;
    return w.options_.on_navigation(request);
  }

  static HRESULT on_navigation(WindowWin32& w, ICoreWebView2NavigationStartingEventArgs* args) {
    CoString uri;
    BOOL user = FALSE, redirect = FALSE;
    args->get_Uri(uri.put());
    args->get_IsUserInitiated(&user);
    args->get_IsRedirected(&redirect);
    auto url = parse_url(uri ? narrow(uri.get()) : std::string());
    if (!url) {
      args->put_Cancel(TRUE);
      return S_OK;
    }
    if (!decide(w, NavigationRequest{*url, true, user != FALSE, false, redirect != FALSE})) {
      args->put_Cancel(TRUE);
      return S_OK;
    }
    if (handled_by_system(url->scheme)) {
      (void)w.app_.open_url(url->text);
      args->put_Cancel(TRUE);
      return S_OK;
    }
    if (w.options_.on_page_load) w.options_.on_page_load(w, PageLoad::started, url->text);
    return S_OK;
  }

  static HRESULT on_frame_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    CoString uri;
    args->get_Uri(uri.put());
    auto url = parse_url(uri ? narrow(uri.get()) : std::string());
    if (!url || handled_by_system(url->scheme)) args->put_Cancel(TRUE);
    return S_OK;
  }

  static HRESULT on_new_window(WindowWin32& w, ICoreWebView2NewWindowRequestedEventArgs* args) {
    CoString uri;
    BOOL user = FALSE;
    args->get_Uri(uri.put());
    args->get_IsUserInitiated(&user);
    args->put_Handled(TRUE);  // no new window, ever
    if (user && uri) (void)open_from_click(w.app_, narrow(uri.get()));
    return S_OK;
  }

  // The engine's processes behind the page:
  // - the top frame's renderer ended (the engine shows an error page): the
  //   webview lives on, and the program loads a page into it again;
  // - it stops answering: raised again every few seconds while it hangs, and
  //   a busy system is enough for one. Each report goes to the program, which
  //   decides when the page hangs; the page (and what it is owed) stays;
  // - the browser process ended: the engine has closed the controller and its
  //   webview; a new pair is made in the same window before the program hears;
  // - a frame's own renderer ended: the top document runs on and only that
  //   frame shows an error page. Starting the page over for one embedded
  //   frame would cost the listener what is playing; nothing is done;
  // - the GPU, utility and other helper processes: the engine starts them
  //   again itself, and the page keeps running.
  static HRESULT on_process_failed(WindowWin32& w, ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
    if (sender != w.view_.get()) return S_OK;  // a webview already replaced
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    switch (kind) {
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        w.bridge_.document_changed();  // answers owed to the lost document go nowhere
        w.report_engine_failed("the page's process ended", EngineFailure::ended);
        break;
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        w.report_engine_failed("the page's process stopped answering", EngineFailure::unresponsive);
        break;
      case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        w.bridge_.document_changed();
        w.make_webview_again();
        break;
      default:
        break;
    }
    return S_OK;
  }

  // A new document starts (not for same-document navigations): answers owed
  // to the old one are dropped. A navigation cancelled, superseded or turned
  // into a download never gets here, and its page's calls still get answers.
  static HRESULT on_content_loading(WindowWin32& w, ICoreWebView2ContentLoadingEventArgs* args) {
    UINT64 id = 0;
    if (FAILED(args->get_NavigationId(&id))) return S_OK;
    w.committed_ = id;
    w.bridge_.document_changed();
    return S_OK;
  }

  // Completed is raised for every navigation, also one the program cancelled
  // (with OPERATION_CANCELED): only one that brought a new document is a
  // page load, as on WebKitGTK.
  static HRESULT on_completed(WindowWin32& w, ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    if (FAILED(args->get_NavigationId(&id)) || w.committed_ != id) return S_OK;
    w.committed_.reset();
    if (!w.options_.on_page_load || !w.view_) return S_OK;
    CoString source;
    w.view_->get_Source(source.put());
    w.options_.on_page_load(w, PageLoad::finished, source ? narrow(source.get()) : std::string());
    return S_OK;
  }
};

void WindowWin32::webview_failed(const std::string& error) {
  ++webviews_;  // completions still owed to the failed one are ignored
  queue_.failed();
  auto self = shared_from_this();
  WindowEvent e{WindowEvent::Kind::webview_failed};
  e.error = std::exchange(remaking_, false) ? "after the engine's browser process ended, " + error : error;
  (void)app_.dispatch([self, e]() mutable {
    if (!self->closed_) self->event(std::move(e));
  });
}

void WindowWin32::webview_made(ICoreWebView2Controller* controller) {
  ++webviews_;
  committed_.reset();
  controller_ = Com<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(view_.put())) || !view_) return webview_failed("the webview has no page");
  const auto& bg = options_.background;
  Com<ICoreWebView2Controller2> controller2;
  // The engine takes an alpha of 0 or 255 only (anything else is
  // E_INVALIDARG): a see-through background is transparent, a mostly opaque
  // one opaque.
  const BYTE alpha = options_.transparent || bg.a < 128 ? 0 : 255;
  if (SUCCEEDED(controller->QueryInterface(__uuidof(ICoreWebView2Controller2), reinterpret_cast<void**>(controller2.put()))))
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{alpha, bg.r, bg.g, bg.b});

  bool caption_regions = false;
  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(TRUE);
    // SmartScreen is also switched off by a browser flag; flags "might be
    // removed or altered at any time", this setting is the supported way.
    Com<ICoreWebView2Settings8> settings8;
    if (SUCCEEDED(settings->QueryInterface(__uuidof(ICoreWebView2Settings8), reinterpret_cast<void**>(settings8.put()))))
      settings8->put_IsReputationCheckingRequired(FALSE);
    // A frameless window's page drags it by its `app-region: drag` areas as
    // the system drags a caption, where the runtime can; start_drag stays
    // for older runtimes.
    Com<ICoreWebView2Settings9> settings9;
    caption_regions =
        !options_.decorations &&
        SUCCEEDED(settings->QueryInterface(__uuidof(ICoreWebView2Settings9), reinterpret_cast<void**>(settings9.put()))) &&
        SUCCEEDED(settings9->put_IsNonClientRegionSupportEnabled(TRUE));
  }

  EventRegistrationToken token{};
  auto weak = weak_from_this();
  view_->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            auto w = weak.lock();
            return w && !w->closed_ ? WebviewEvents::on_navigation(*w, args) : S_OK;
          })
          .get(),
      &token);
  view_->add_FrameNavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return WebviewEvents::on_frame_navigation(args);
          })
          .get(),
      &token);
  view_->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
          [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            auto w = weak.lock();
            if (!w || w->closed_) return args->put_Handled(TRUE);
            return WebviewEvents::on_new_window(*w, args);
          })
          .get(),
      &token);
  view_->add_ProcessFailed(
      handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
          [weak](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
            auto w = weak.lock();
            return w && !w->closed_ ? WebviewEvents::on_process_failed(*w, sender, args) : S_OK;
          })
          .get(),
      &token);
  view_->add_ContentLoading(
      handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>(
          [weak](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
            auto w = weak.lock();
            return w && !w->closed_ ? WebviewEvents::on_content_loading(*w, args) : S_OK;
          })
          .get(),
      &token);
  view_->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            auto w = weak.lock();
            return w && !w->closed_ ? WebviewEvents::on_completed(*w, args) : S_OK;
          })
          .get(),
      &token);

  scripts_pending_ = 0;
  if (auto pages = serve_builtin_pages(app_, view_.get()); !pages) return webview_failed(pages.error().message);
  if (auto bridge = attach_bridge(*this, view_.get()); !bridge) return webview_failed(bridge.error().message);
  // The page marks its drag regions for the shell; the engine drags by its
  // own style, so the marked elements get it.
  if (caption_regions) {
    if (auto added = add_document_script(std::string(drag_regions_webview2_js)); !added)
      return webview_failed(added.error().message);
  }
  if (!options_.init_script.empty()) {
    // WebView2 runs document-created scripts in frames too; this one is the top frame's.
    const std::string top_only = "if (window === window.top) {\n" + options_.init_script + "\n}";
    if (auto added = add_document_script(top_only); !added) return webview_failed(added.error().message);
  }

  fit_webview();
  controller->put_IsVisible(IsIconic(hwnd_.get()) ? FALSE : TRUE);
  // The window in front types into its page, also when the page's webview
  // came after the window took the focus (or replaces one that had it).
  if (GetForegroundWindow() == hwnd_.get()) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  if (scripts_pending_ == 0) scripts_in_place();
}

// The engine takes a document script to the page's processes on its own
// time: it is in place only once its completion has come, and the first
// document must not start before.
Status WindowWin32::add_document_script(const std::string& script) {
  auto weak = weak_from_this();
  const unsigned webview = webviews_;
  const HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(
      widen(script).c_str(),
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
          [weak, webview](HRESULT result, LPCWSTR) -> HRESULT {
            auto w = weak.lock();
            // Closed, failed, or made again since: this webview is none of ours.
            if (!w || w->closed_ || w->webviews_ != webview) return S_OK;
            if (FAILED(result)) w->webview_failed("the page scripts could not be added: " + hresult_text(result));
            else if (--w->scripts_pending_ == 0) w->scripts_in_place();
            return S_OK;
          })
          .get());
  if (FAILED(hr)) return fail("the page scripts could not be added: " + hresult_text(hr));
  ++scripts_pending_;
  return {};
}

void WindowWin32::scripts_in_place() {
  queue_.ready();
  // Made again: the webview was ready long ago, and what it shows is the
  // program's choice (its engine_failed handler loads it), not the start address.
  if (std::exchange(remaking_, false))
    return report_engine_failed("the engine's browser process ended", EngineFailure::ended);
  auto self = shared_from_this();
  (void)app_.dispatch([self] {
    if (!self->closed_) self->event({WindowEvent::Kind::webview_ready});
  });
  const HRESULT hr = view_->Navigate(widen(options_.url).c_str());
  (void)hr;  // a refused start address leaves the page blank; the navigation rules said so
}

void WindowWin32::report_engine_failed(std::string error, EngineFailure failure) {
  WindowEvent e{WindowEvent::Kind::engine_failed};
  e.error = std::move(error);
  e.failure = failure;
  (void)app_.dispatch([self = shared_from_this(), e]() mutable {
    if (!self->closed_) self->event(std::move(e));
  });
}

// The same environment makes the new controller first: a new browser process
// binds to it (retry_webview makes a new one if that fails). Steps asked
// meanwhile (eval, load, with_webview) wait for the new webview, as they
// waited for the first.
void WindowWin32::make_webview_again() {
  auto old = std::move(controller_);
  view_ = {};
  queue_.restart();
  remaking_ = true;
  webview_retries_ = 0;
  // Out of the engine's callback: the old controller is closed (the engine
  // keeps what it needs until then) and the new one asked for.
  (void)app_.dispatch([self = shared_from_this(), old] {
    if (old) old->Close();
    if (!self->closed_) self->build_webview(self->app_.environment(), self->app_.engine_error());
  });
}

// "The app should retry CreateCoreWebView2Controller upon failure, unless the
// error code is HRESULT_FROM_WIN32(ERROR_INVALID_STATE). When the app retries
// CreateCoreWebView2Controller upon failure, it is recommended that the app
// restarts from creating a new WebView2 Environment"
// (ICoreWebView2Environment::CreateCoreWebView2Controller): after the browser
// process ended, a runtime update may have removed the version the old
// environment used. ERROR_INVALID_STATE is asked again too: it means a browser
// process with other options holds the profile folder, and right after an
// update (or a failure) that is one still ending. A few tries, then the
// window hears that no webview could be made.
void WindowWin32::retry_webview() {
  ++webview_retries_;
  app_.later(static_cast<unsigned>(app_.plan().engine.retry_delay.count()), [weak = weak_from_this()] {
    auto w = weak.lock();
    if (!w || w->closed_) return;
    w->app_.renew_engine([weak] {
      auto again = weak.lock();
      if (again && !again->closed_) again->build_webview(again->app_.environment(), again->app_.engine_error());
    });
  });
}

void WindowWin32::build_webview(ICoreWebView2Environment* environment, const std::string& error) {
  if (!environment) return webview_failed(error.empty() ? "the WebView2 runtime is not available" : error);
  auto weak = weak_from_this();
  const HRESULT hr = environment->CreateCoreWebView2Controller(
      hwnd_.get(),
      handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
          [weak](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
            auto w = weak.lock();
            if (!w) return S_OK;
            if (w->closed_) {
              if (controller) controller->Close();
              return S_OK;
            }
            if (SUCCEEDED(result) && controller) {
              w->webview_made(controller);
              return S_OK;
            }
            if (w->webview_retries_ < webview_retry_limit) {
              w->retry_webview();
              return S_OK;
            }
            w->webview_failed("the webview could not be made: " + hresult_text(FAILED(result) ? result : E_POINTER));
            return S_OK;
          })
          .get());
  if (FAILED(hr)) webview_failed("the webview could not be made: " + hresult_text(hr));
}

}  // namespace shell::win32
