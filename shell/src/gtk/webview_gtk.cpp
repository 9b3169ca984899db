// The webview: its settings, the navigation decisions, page loads and scripts.
#include <cstring>

#include "../common/opener.hpp"
#include "backend.hpp"

namespace shell::gtk {

Status WindowGtk::eval(std::string script) {
  return post([script = std::move(script)](WindowGtk& w) {
    w.queue_.run_or_queue([&w, script] {
      webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  });
}

Status WindowGtk::load(std::string url) {
  return post([url = app_.start_address(url)](WindowGtk& w) { webkit_web_view_load_uri(w.view_, url.c_str()); });
}

Result<std::string> WindowGtk::url() {
  return query<std::string>([](WindowGtk& w) {
    const char* uri = w.view_ ? webkit_web_view_get_uri(w.view_) : nullptr;
    return std::string(uri && *uri ? uri : w.options_.url);
  });
}

Status WindowGtk::with_webview(std::function<void(NativeWebview)> step) {
  return post([step = std::move(step)](WindowGtk& w) {
    w.queue_.run_or_queue([&w, step] { step(NativeWebview{w.view_}); });
  });
}

namespace {

// Page timers run at full rate in hidden windows: WebKit's names for what
// Chromium calls background timer throttling.
void set_timer_throttling(WebKitSettings* settings, bool on) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    if (!std::strcmp(id, "HiddenPageDOMTimerThrottling") || !std::strcmp(id, "HiddenPageDOMTimerThrottlingAutoIncreases"))
      webkit_settings_set_feature_enabled(settings, f, on);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

// WebKitGTK's signals for the webview.
//
// Navigation: WebKitGTK asks the same question for the top frame and for
// frames and does not say which (before 2.56). So a navigation a user's click
// or form started is decided at once (main_frame unknown); any other goes on
// to its response, where the top frame is known, and is decided there before
// anything is shown. One that never gets a response (an outside host that
// does not resolve) is decided when it fails, before WebKit's error page
// could replace the page. Addresses the webview cannot show (mail, phone)
// go to the system's handler and the page stays.
struct WebviewSignals {
  static bool decide(WindowGtk& w, NavigationRequest request) {
    if (!w.options_.on_navigation) return true;
    return w.options_.on_navigation(request);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto& w = *static_cast<WindowGtk*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto url = parse_url(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        if (!url) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        const auto nav = webkit_navigation_action_get_navigation_type(action);
        const bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                             nav == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || nav == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
        if (!by_user) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        NavigationRequest request{*url, std::nullopt, true, false, webkit_navigation_action_is_redirect(action) != FALSE};
        if (!decide(w, request)) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (handled_by_system(url->scheme)) {
          (void)w.app_.open_url(url->text);
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // The program's windows never open others: an address that asks for
        // a new window goes to the default browser (or mail client) when a
        // user's gesture asked for it.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (webkit_navigation_action_is_user_gesture(action)) (void)open_from_click(w.app_, uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        auto url = parse_url(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
        if (!url || !decide(w, NavigationRequest{*url, true, false, false, false})) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  // The page's process is gone; WebKit starts a new one on the next load.
  // Answers owed to the old document will never come.
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& w = *static_cast<WindowGtk*>(data);
    w.bridge_.document_changed();
    WindowEvent e{WindowEvent::Kind::engine_failed};
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: e.error = "the page's process crashed"; break;
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: e.error = "the page's process used too much memory"; break;
      default: e.error = "the page's process was ended"; break;
    }
    w.event(e);
  }

  // Only the top frame's loads fail here.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto& w = *static_cast<WindowGtk*>(data);
    // Cancelled, or stopped by a decision above: WebKit shows nothing.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return FALSE;
    auto url = parse_url(failing_uri ? failing_uri : "");
    if (!url) return TRUE;
    if (handled_by_system(url->scheme)) {
      // A script sent the page to a mail or phone address.
      if (decide(w, NavigationRequest{*url, true, false, false, false})) (void)w.app_.open_url(url->text);
      return TRUE;
    }
    // Never decided: no response came. The rules decide now, and a refused
    // address leaves the page as it was.
    if (!decide(w, NavigationRequest{*url, true, false, false, false})) return TRUE;
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    auto& w = *static_cast<WindowGtk*>(data);
    if (load == WEBKIT_LOAD_COMMITTED) w.bridge_.document_changed();
    if (!w.options_.on_page_load) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (load == WEBKIT_LOAD_STARTED) w.options_.on_page_load(w, PageLoad::started, uri ? uri : "");
    if (load == WEBKIT_LOAD_FINISHED) w.options_.on_page_load(w, PageLoad::finished, uri ? uri : "");
  }
};

Status WindowGtk::build_webview(WebKitWebContext* context) {
  auto manager = make_content_manager(*this);
  if (!manager) return fail(manager.error().message);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       manager->get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Software rendering: the pages are simple and compositing costs far more
  // memory than it saves (tools/bench). Except on a see-through window:
  // without compositing, WebKitGTK paints each update over the old pixels of
  // a transparent view, so a redrawn part grows opaque within seconds.
  webkit_settings_set_hardware_acceleration_policy(
      settings, see_through_ ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  set_timer_throttling(settings, app_.plan().engine.background_timer_throttling);
  const auto& bg = options_.background;
  GdkRGBA color{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, options_.transparent ? 0.0 : bg.a / 255.0};
  webkit_web_view_set_background_color(view_, &color);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // GTK sizes a window the user cannot resize to its content's request, not
  // to its default size.
  if (!options_.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view_), options_.inner_size.width, options_.inner_size.height);
  watch_presses(GTK_WIDGET(view_));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebviewSignals::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebviewSignals::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&WebviewSignals::on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebviewSignals::on_process_terminated), this);
  gtk_widget_show(GTK_WIDGET(view_));

  // The view exists at once here; the event still comes through the loop, as
  // it does where the webview is made asynchronously.
  queue_.ready();
  (void)app_.dispatch([self = shared_from_this()] {
    if (!self->closed_) self->event({WindowEvent::Kind::webview_ready});
  });
  webkit_web_view_load_uri(view_, options_.url.c_str());
  return {};
}

}  // namespace shell::gtk
