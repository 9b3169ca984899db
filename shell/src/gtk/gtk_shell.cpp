// The Linux backend: GTK 3 windows with one WebKitGTK webview each.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "../common/bridge_core.hpp"
#include "../common/pages.hpp"
#include "../common/tasks.hpp"
#include "../common/update/updater_service.hpp"
#include "bridge_page_js.hpp"
#include "bridge_world_js.hpp"
#include "gobject.hpp"
#include "shell/app.hpp"

namespace shell::gtk {
namespace {

// The script world of the shell's own bridge script; pages cannot reach it.
constexpr const char* bridge_world = "lumora-shell";
// Name of the script message handler. It is registered in bridge_world and is also the detail of
// the signal that on_message is connected to, so both uses must keep the same string.
constexpr const char* bridge_handler = "lumora";
// Scheme of the built-in pages. The same constant builds the origin given to the grant table,
// completes short window addresses and is registered with WebKit in GtkApp::run, so these three
// stay in agreement.
constexpr const char* pages_scheme = "lumora";

class GtkApp;

// One top-level window and its webview. GTK signal handlers hold a bare pointer to this object;
// the shared pointer in GtkApp::windows_ keeps it alive until on_destroy takes it out. Requests
// may come from other threads and go through post or query, which run them on the event loop.
class GtkWindow_ : public Window, public std::enable_shared_from_this<GtkWindow_> {
 public:
  // Stores the options and nothing more. The widgets are made in build, once a shared pointer owns
  // the object, because post, query and on_destroy call shared_from_this.
  GtkWindow_(GtkApp& app, WindowOptions options) : app_(app), options_(std::move(options)) {}

  const std::string& label() const override { return options_.label; }
  Status show() override {
    return post([](GtkWindow_& w) { gtk_widget_show(w.window_); });
  }
  Status hide() override {
    return post([](GtkWindow_& w) { gtk_widget_hide(w.window_); });
  }
  Status unminimize() override {
    return post([](GtkWindow_& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
  }
  Status focus() override {
    return post([](GtkWindow_& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
  }
  Status close() override {
    // gtk_window_close asks for a close as the title bar button does, so on_delete still gets its
    // chance to refuse. Success here means the request was passed on, not that the window is gone.
    return post([](GtkWindow_& w) { gtk_window_close(GTK_WINDOW(w.window_)); });
  }
  Result<bool> is_minimized() override {
    return query<bool>([](GtkWindow_& w) {
      // There is no GdkWindow until the widget is realized; the null check then answers "not
      // minimized".
      GdkWindow* gdk = gtk_widget_get_window(w.window_);
      return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  Result<bool> is_visible() override {
    // This reads GTK's show/hide flag, so a minimized window still counts as visible.
    return query<bool>([](GtkWindow_& w) { return gtk_widget_get_visible(w.window_) != FALSE; });
  }
  Status eval(std::string script) override {
    return post([script = std::move(script)](GtkWindow_& w) {
      // The length is passed explicitly and the null world name selects the page's own world. With
      // no callback, the script's result and any exception are dropped.
      webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  Result<std::string> url() override {
    return query<std::string>([](GtkWindow_& w) {
      // The string belongs to the view and is null before anything is loaded, so it is copied, or
      // replaced by an empty string, while still on the event loop.
      const char* uri = webkit_web_view_get_uri(w.view_);
      return std::string(uri ? uri : "");
    });
  }
  Status with_webview(std::function<void(void*)> step) override {
    // The step receives the WebKitWebView as a plain pointer and runs on the event loop; the
    // webview must not be touched from other threads.
    return post([step = std::move(step)](GtkWindow_& w) { step(w.view_); });
  }

  Status build(WebKitWebContext* context);
  void destroyed() { closed_ = true; }
  WebKitWebView* view() const { return view_; }
  const WindowOptions& options() const { return options_; }

 private:
  // Carries a request to the event loop (or runs it now when already there).
  Status post(std::function<void(GtkWindow_&)> fn);
  template <class T>
  Result<T> query(std::function<T(GtkWindow_&)> fn);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  void event(WindowEvent::Kind kind);
  bool top_level_decision(const std::string& uri);

  // A plain reference: the application object has to outlive its windows and the jobs they queue.
  GtkApp& app_;
  // Kept for the whole life of the window, because the navigation and page load callbacks in it
  // are called from signal handlers long after build.
  WindowOptions options_;
  GtkWidget* window_ = nullptr;  // owned by GTK until destroyed
  // Held by window_ as its child and destroyed with it, so there is no separate release.
  WebKitWebView* view_ = nullptr;
  // Set on the event loop in on_destroy and read by post and query on whichever thread calls them,
  // hence atomic. Once it is true, window_ and view_ must not be used.
  std::atomic<bool> closed_{false};
  // Size from the last configure event, used to tell a resize from a move. Touched on the event
  // loop, so it needs no lock.
  int last_width_ = 0, last_height_ = 0;
};

// Handle to one menu entry. The widget belongs to the menu, which GtkApp holds a reference to;
// changes are queued on the event loop, so they may be asked for from any thread.
class GtkMenuItem_ : public MenuItem {
 public:
  GtkMenuItem_(GtkApp& app, std::string id, GtkWidget* widget) : app_(app), id_(std::move(id)), widget_(widget) {}
  const std::string& id() const override { return id_; }
  Status set_text(std::string text) override;
  Status set_checked(bool checked) override;

 private:
  GtkApp& app_;
  std::string id_;
  GtkWidget* widget_;
};

// Owns the windows, the menu, the task threads and the GTK main loop. GTK objects are handled on
// the loop thread; other threads look up windows and menu items under mutex_ and hand over their
// work through dispatch.
class GtkApp : public App {
 public:
  // bridge_ is built from spec_, so spec_ has to be declared before it. The constructing thread is
  // recorded as the loop thread and must be the one that later calls run().
  explicit GtkApp(ShellSpec plan)
      : spec_(std::move(plan)),
        bridge_(spec_.commands, GrantTable(spec_.grants, std::string(pages_scheme) + "://" + spec_.app_pages_host)),
        tasks_(2),
        loop_thread_(std::this_thread::get_id()) {}

  const AppIdentity& identity() const override { return spec_.identity; }

  // Returns a shared pointer, so a caller on another thread can keep the object after the window
  // closes; its methods then fail with "the window is closed" instead of reaching a destroyed
  // widget.
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override {
    if (!on_loop_thread()) return fail("create_window must run on the event loop");
    {
      std::lock_guard lock(mutex_);
      // The check and the insertion below take the lock separately. That is enough because windows
      // are added on the loop thread alone, so no other insertion can come between them.
      if (windows_.count(options.label)) return fail("a window labelled \"" + options.label + "\" exists");
    }
    if (options.url.find(':') == std::string::npos)
      options.url = std::string(pages_scheme) + "://" + spec_.app_pages_host + "/" + options.url;
    auto w = std::make_shared<GtkWindow_>(*this, std::move(options));
    {
      // The window is entered before build so that events raised while it is being shown can
      // already find it by label. The lock is released first, since std::mutex is not recursive
      // and window() or forget() may be called from within build.
      std::lock_guard lock(mutex_);
      windows_.emplace(w->label(), w);
    }
    // build fails before it creates any widget, so taking the label out again is the whole
    // cleanup, and the label can be reused.
    if (auto s = w->build(context_.get()); !s) {
      forget(w->label());
      return fail(s.error().message);
    }
    return std::shared_ptr<Window>(w);
  }

  Status create_menu(std::vector<MenuEntry> entries, std::function<void(const std::string&)> on_click) override {
    if (!on_loop_thread()) return fail("create_menu must run on the event loop");
    menu_click_ = std::move(on_click);
    menu_ = gtk_menu_new();
    // A new menu has a floating reference and no parent to claim it; sinking it makes this object
    // the owner.
    g_object_ref_sink(menu_);
    for (auto& e : entries) {
      GtkWidget* item = nullptr;
      if (e.kind == MenuEntry::Kind::separator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = e.kind == MenuEntry::Kind::check ? gtk_check_menu_item_new_with_label(e.text.c_str())
                                                : gtk_menu_item_new_with_label(e.text.c_str());
        // Done before the handler is connected, because GTK emits "activate" when this call
        // changes the state and that is not a user's click.
        if (e.kind == MenuEntry::Kind::check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        gtk_widget_set_sensitive(item, e.enabled);
        // The signal connection owns this copy of the id: the entries vector is gone when a click
        // arrives, and the closure notifier deletes the string when the item is destroyed.
        auto* id = new std::string(e.id);
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              // The id takes the one data pointer a handler gets, so the application is found
              // through the current menu, where create_menu stores it after the loop.
              auto* self = static_cast<GtkApp*>(g_object_get_data(G_OBJECT(current_menu()), "lumora-app"));
              if (self && self->menu_click_) self->menu_click_(*static_cast<std::string*>(data));
            }),
            id, +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
        std::lock_guard lock(mutex_);
        // Separators get no entry here. If two entries share an id, both appear in the menu but
        // menu_item() returns the later one.
        menu_items_[e.id] = std::make_shared<GtkMenuItem_>(*this, e.id, item);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
    }
    g_object_set_data(G_OBJECT(menu_), "lumora-app", this);
    current_menu() = menu_;
    return {};
  }

  std::shared_ptr<MenuItem> menu_item(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto it = menu_items_.find(id);
    return it == menu_items_.end() ? nullptr : it->second;
  }

  // Queues a function for the event loop from any thread; functions queued this way run in the
  // order they were added. True means queued, not done: the loop can still end first. False means
  // the loop is not running and the function was dropped.
  bool dispatch(std::function<void()> fn) override {
    if (!running_) return false;
    // The heap copy is freed by the destroy notifier rather than in the callback, so it is
    // released even if GLib removes the source without running it.
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }
  bool spawn(std::function<void()> fn) override { return tasks_.post(std::move(fn)); }
  Status start_thread(std::function<void()> fn) override { return tasks_.start_thread(std::move(fn)); }
  const StopSignal& stop_signal() const override { return tasks_.stop_signal(); }

  void exit(int code) override {
    // Queued even when called on the loop thread, so the handler that asked can finish before the
    // loop stops. If dispatch refuses, a call on the loop thread goes straight to quit, and one
    // from another thread does nothing.
    if (!dispatch([this, code] { quit(code); }) && on_loop_thread()) quit(code);
  }

  // Applies no filter to the scheme. Addresses that come from pages go through open_from_click,
  // which does.
  Status open_url(std::string_view url) override {
    GError* raw = nullptr;
    // A string_view need not end in a null character, and GIO expects a C string.
    const std::string text(url);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) {
      GErrorPtr error(raw);
      return fail(error ? error->message : "no application opens " + text);
    }
    return {};
  }

  UpdaterService& updater() override { return *updater_; }
  // Set by shell::run before the loop starts; installing ends the program as the tray's quit does.
  std::unique_ptr<UpdaterService> updater_;

  Result<int> run() {
    // Built-in pages live under their own scheme, served from memory.
    context_ = Ref<WebKitWebContext>::adopt(webkit_web_context_new());
    // Pages of the program keep little in caches: one window, one site.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Registered before the setup step can create a window, since the first load may already use
    // this scheme.
    webkit_web_context_register_uri_scheme(context_.get(), pages_scheme, &GtkApp::serve_page, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_.get());
    // Lets the built-in pages count as a secure context, which some web features require; the next
    // call lets requests to this scheme take part in CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, pages_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, pages_scheme);

    // Set before the loop starts, because dispatch refuses work while this is false and setup may
    // already call it.
    running_ = true;
    // Setup runs as a callback inside the loop rather than before gtk_main, so quit has a running
    // loop to stop when setup fails.
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkApp*>(data);
          if (self->spec_.setup) {
            if (auto s = self->spec_.setup(*self); !s) {
              self->setup_error_ = s.error().message;
              self->quit(1);
            }
          }
          return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    tasks_.shutdown();  // stop, then join; late dispatches are taken and never run
    running_ = false;
    // A failed setup is reported as an error with its message; the exit code 1 given to quit is
    // not returned in that case.
    if (!setup_error_.empty()) return fail("setup failed: " + setup_error_);
    return exit_code_;
  }

  // Must run on the loop thread. The first call decides the exit code and later ones are ignored,
  // so the automatic quit(0) after the last window cannot replace an earlier code. New dispatches
  // are refused from here on.
  void quit(int code) {
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    running_ = false;
    gtk_main_quit();
  }

  // Drops the map's reference to a window. Callers must hold their own while calling: the label
  // passed in lives inside the window, and releasing the last reference here would destroy the
  // object under the lock.
  void forget(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
    // Until the window lifecycle keeps the program in the tray, closing the
    // last window ends it.
    if (windows_.empty() && !quitting_) g_idle_add(+[](gpointer data) -> gboolean {
        // Runs from an idle callback, so the destroy handler that led here returns before the loop
        // is told to stop.
        static_cast<GtkApp*>(data)->quit(0);
        return G_SOURCE_REMOVE;
      }, this);
  }

  // The program's callback runs synchronously and may change the event; on_delete relies on this
  // to read prevent_close afterwards.
  void window_event(Window& w, WindowEvent& e) {
    if (spec_.on_window_event) spec_.on_window_event(w, e);
  }

  // `js` is the script context the message came in, where the answer is made.
  void page_call(GtkWindow_& w, const std::string& cmd, std::string args, const std::string& url,
                 WebKitScriptMessageReply* reply, Ref<JSCContext> js) {
    // The command may finish after on_message has returned, so the reply needs its own reference.
    // The lambda below releases it and has to run exactly once: a second run would use a released
    // reply, and no run would leave the page waiting.
    webkit_script_message_reply_ref(reply);
    bridge_.call(*this, Caller{w.label(), url}, cmd, std::move(args), [reply, js](CommandResult result) {
      Json answer = Json::object();
      // The page gets one JSON text for both outcomes, {"ok":true,"value":...} or
      // {"ok":false,"error":...}, so a failed command still arrives as a normal reply. Messages
      // turned down in on_message come back as a script error instead.
      answer["ok"] = result.has_value();
      if (result) answer["value"] = std::move(*result);
      else answer["error"] = describe(result.error());
      // With the replace handler, invalid UTF-8 in a result becomes replacement characters; the
      // default handler would throw from inside this callback.
      const std::string text = answer.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
      Ref<JSCValue> value = Ref<JSCValue>::adopt(jsc_value_new_string(js.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
      webkit_script_message_reply_unref(reply);
    });
  }

  Status open_from_click(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return fail(parsed.error().message);
    const auto& s = parsed->scheme;
    // Hands over web, mail and telephone addresses and nothing else: a "file" address fails with
    // "not opened: file".
    if (s != "http" && s != "https" && s != "mailto" && s != "tel") return fail("not opened: " + s);
    return open_url(url);
  }

  const std::string& pages_origin() const { return bridge_.grants().builtin_origin(); }

 private:
  // A function-local static returned by reference, so create_menu can assign it and the
  // captureless click handler can read it.
  static GtkWidget*& current_menu() {
    static GtkWidget* menu = nullptr;
    return menu;
  }

  // Answers a request for a built-in page from memory. The result starts as "not found" and is
  // replaced when the address parses and its host is the program's own, so another host under the
  // same scheme gets an error.
  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
    std::string mime;
    Result<std::string> page = fail("not found");
    if (url && url->host == self->spec_.app_pages_host) page = load_page(self->spec_.pages, url->path, &mime);
    if (!page) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().message.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Moved to the heap so that GBytes can point at the text without copying it. The string is
    // deleted when the last reference to the bytes goes, which may be after this function returns.
    auto* text = new std::string(std::move(*page));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, text);
    Ref<GInputStream> stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    Ref<WebKitURISchemeResponse> response =
        Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), g_bytes_get_size(bytes)));
    // The charset is added to whatever type load_page reported: "text/html" becomes "text/html;
    // charset=utf-8".
    webkit_uri_scheme_response_set_content_type(response.get(), (mime + "; charset=utf-8").c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
    // Drops this function's reference; the stream holds its own until WebKit has read the page.
    g_bytes_unref(bytes);
  }

  // Declared ahead of bridge_, which is initialised from it; members are initialised in
  // declaration order.
  ShellSpec spec_;
  BridgeCore bridge_;
  TaskOwner tasks_;
  std::thread::id loop_thread_;
  // Null until run() creates it, so windows can be created from setup onwards but not earlier.
  Ref<WebKitWebContext> context_;
  // Guards windows_ and menu_items_. The menu pointer, click callback, exit code and setup error
  // have no lock because they are used on the loop thread.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWindow_>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<GtkMenuItem_>, std::less<>> menu_items_;
  GtkWidget* menu_ = nullptr;
  std::function<void(const std::string&)> menu_click_;
  std::atomic<bool> running_{false}, quitting_{false};
  int exit_code_ = 0;
  std::string setup_error_;
};

Status GtkMenuItem_::set_text(std::string text) {
  // The widget pointer is copied into the job, so the job does not depend on this handle staying
  // alive. Unlike GtkWindow_::post, the change is queued even when called on the loop thread.
  if (!app_.dispatch([w = widget_, text = std::move(text)] { gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str()); }))
    return fail("the event loop has ended");
  return {};
}

Status GtkMenuItem_::set_checked(bool checked) {
  // Entries of other kinds are plain menu items, and casting one to a check item would be wrong,
  // so the type is tested first.
  if (!GTK_IS_CHECK_MENU_ITEM(widget_)) return fail("not a check item");
  if (!app_.dispatch([w = widget_, checked] { gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked); }))
    return fail("the event loop has ended");
  return {};
}

// On the loop thread the request runs before post returns, and so may overtake requests queued
// earlier from other threads. Elsewhere it is queued, and success means no more than that.
Status GtkWindow_::post(std::function<void(GtkWindow_&)> fn) {
  if (closed_) return fail("the window is closed");
  auto self = shared_from_this();
  if (app_.on_loop_thread()) {
    fn(*this);
    return {};
  }
  if (!app_.dispatch([self, fn = std::move(fn)] {
        // Tested again because the window may close while the job waits; the request is then
        // skipped without a word to the caller. The captured self keeps the object valid for this
        // test.
        if (!self->closed_) fn(*self);
      }))
    return fail("the event loop has ended");
  return {};
}

// Like post, but waits for an answer. On the loop thread the function is called directly, since
// waiting there for the loop to run a job would block forever.
template <class T>
Result<T> GtkWindow_::query(std::function<T(GtkWindow_&)> fn) {
  if (closed_) return fail("the window is closed");
  if (app_.on_loop_thread()) return fn(*this);
  std::optional<T> answer;
  auto self = shared_from_this();
  // The job writes to a local variable of this blocked call, so it relies on dispatch_wait not
  // returning while the job could still run.
  auto waited = app_.dispatch_wait([&] {
    if (!self->closed_) answer = fn(*self);
  });
  if (!waited) return fail(waited.error().message);
  // The wait succeeded but the job found the window closed and set nothing, which differs from the
  // loop having ended.
  if (!answer) return fail("the window is closed");
  return std::move(*answer);
}

// Creates the widgets on the loop thread, in an order that matters: scripts and message handler
// first, then the view that uses them, then the window, the signals and, last of all, the page
// load.
Status GtkWindow_::build(WebKitWebContext* context) {
  auto* manager = webkit_user_content_manager_new();
  // The bridge: the page-facing object in the page's world, the forwarding
  // script and the message handler in the shell's own world.
  auto add_script = [&](const char* source, const char* world) {
    // Scripts go into the top frame alone, so embedded frames get no bridge, and run at document
    // start, before the page's own scripts. A null world means the page's world.
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  };
  const std::string page_side(bridge_page_js), world_side(bridge_world_js);
  add_script(page_side.c_str(), nullptr);
  add_script(world_side.c_str(), bridge_world);
  if (!options_.init_script.empty()) add_script(options_.init_script.c_str(), nullptr);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridge_handler, bridge_world)) {
    g_object_unref(manager);
    return fail("the page bridge could not be registered");
  }
  // The detail after "::" limits the signal to this one handler. Nothing is loaded yet, so no
  // message can arrive before the connection is made.
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + bridge_handler).c_str(),
                   G_CALLBACK(&GtkWindow_::on_message), this);

  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       manager, nullptr));
  g_object_unref(manager);  // the view holds it now
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Software rendering: the pages are simple and compositing costs far more
  // memory than it saves.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // WebView2 takes Chromium switches; the one that matters here, timers not
  // slowed in hidden pages, is WebKit's hidden-page timer throttling.
  if (options_.browser_args.find("--disable-background-timer-throttling") != std::string::npos) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* f = webkit_feature_list_get(features, i);
      const char* id = webkit_feature_get_identifier(f);
      // Features are matched by identifier, so a WebKit without these two finds no match and goes
      // on with its defaults.
      if (!std::strcmp(id, "HiddenPageDOMTimerThrottling") || !std::strcmp(id, "HiddenPageDOMTimerThrottlingAutoIncreases"))
        webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
    webkit_feature_list_unref(features);
  }
  // Colour bytes become fractions: 51 turns into 0.2 and 255 into 1.0. A transparent window gets
  // alpha 0 whatever alpha its background states.
  GdkRGBA bg{options_.background.r / 255.0, options_.background.g / 255.0, options_.background.b / 255.0,
             options_.transparent ? 0.0 : options_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.inner_size.width, options_.inner_size.height);
  if (options_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = options_.min_inner_size->width;
    hints.min_height = options_.min_inner_size->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window_), options_.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), options_.skip_taskbar);
  if (options_.transparent) {
    // Without a compositor there is no RGBA visual: the window stays opaque.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      // The visual has to be chosen before the window is realized further down. Making it
      // app-paintable stops GTK from drawing the theme's opaque background behind the view.
      gtk_widget_set_visual(window_, rgba);
      gtk_widget_set_app_paintable(window_, TRUE);
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Connected before the window is shown and the page loaded, so the first events and the first
  // navigation are seen too.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindow_::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindow_::on_load_changed), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindow_::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindow_::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindow_::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindow_::on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindow_::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindow_::on_focus_out), this);

  gtk_widget_show(GTK_WIDGET(view_));
  // A window that starts hidden is still realized, which gives it a GdkWindow without putting it
  // on screen.
  if (options_.visible) gtk_widget_show(window_);
  else gtk_widget_realize(window_);
  webkit_web_view_load_uri(view_, options_.url.c_str());
  return {};
}

// For events whose answer does not matter. on_delete builds its own event because it must read
// prevent_close afterwards.
void GtkWindow_::event(WindowEvent::Kind kind) {
  WindowEvent e{kind};
  app_.window_event(*this, e);
}

// Judges a main-frame response. Without a navigation callback every address is allowed.
bool GtkWindow_::top_level_decision(const std::string& uri) {
  if (!options_.on_navigation) return true;
  auto url = parse_url(uri);
  if (!url) return false;  // nothing the parser rejects is a page worth showing
  return options_.on_navigation(*url);
}

// WebKitGTK asks the same question for the top frame and for frames and does
// not say which (before 2.56). So: a navigation the rules allow goes on at
// once. One they would refuse is decided now when a user's click or form
// started it; any other (a script, a frame loading) goes on to the response,
// where the top frame is known, and is decided there before it is shown.
gboolean GtkWindow_::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<GtkWindow_*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // FALSE leaves the decision to WebKit's default; TRUE tells it that use or ignore has
      // already been called, so each TRUE path here calls one of them.
      if (!self->options_.on_navigation) return FALSE;
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      auto url = parse_url(uri);
      // Comes before the by-user test, so an address the parser rejects is refused for frames and
      // scripts as well.
      if (!url) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      const auto nav = webkit_navigation_action_get_navigation_type(action);
      const bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                           nav == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || nav == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
      if (by_user) {
        // A main-frame click allowed here is asked about again at the response, so on_navigation
        // should give the same answer twice and not count its calls.
        if (self->options_.on_navigation(*url)) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // The program's windows never open others: an address that asks for a
      // new window goes to the default browser (or mail client).
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Without a user gesture the request is dropped, so a script cannot open the browser by
      // itself. The result is ignored because there is no one to report it to.
      if (webkit_navigation_action_is_user_gesture(action)) (void)self->app_.open_from_click(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Frames and subresources are left to WebKit; the program's navigation rule applies to the
      // page of the top frame.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (!self->top_level_decision(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // FALSE rather than an explicit use, so WebKit can still apply its own handling to content
      // it cannot display.
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void GtkWindow_::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* self = static_cast<GtkWindow_*>(data);
  if (!self->options_.on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Redirect and commit stages are not reported. The address may be null and is then passed as an
  // empty string.
  if (load == WEBKIT_LOAD_STARTED) self->options_.on_page_load(*self, PageLoad::started, uri ? uri : "");
  if (load == WEBKIT_LOAD_FINISHED) self->options_.on_page_load(*self, PageLoad::finished, uri ? uri : "");
}

gboolean GtkWindow_::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindow_*>(data);
  WindowEvent e{WindowEvent::Kind::close_requested};
  self->app_.window_event(*self, e);
  // TRUE stops GTK's default handling, which would destroy the window. FALSE lets it go on, and
  // on_destroy follows.
  return e.prevent_close ? TRUE : FALSE;
}

void GtkWindow_::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindow_*>(data);
  // forget drops the map's reference, which may be the last, so this one keeps the object alive to
  // the end. closed_ is set before the event, so calls the program makes on the window while
  // handling it fail cleanly; the window can still be found by label until forget runs.
  auto keep = self->shared_from_this();
  self->closed_ = true;
  self->event(WindowEvent::Kind::destroyed);
  self->app_.forget(self->label());
}

gboolean GtkWindow_::on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkWindow_*>(data);
  const auto& c = event->configure;
  // GTK sends one event for both moves and resizes. From 800x600 to 900x600 is a resize, even if
  // the position changed too; the same size again is a move. The first event counts as a resize
  // because the stored size starts at 0x0.
  if (c.width != self->last_width_ || c.height != self->last_height_) {
    self->last_width_ = c.width;
    self->last_height_ = c.height;
    self->event(WindowEvent::Kind::resized);
  } else {
    self->event(WindowEvent::Kind::moved);
  }
  return FALSE;
}

// Minimizing and restoring reach the program as a resize, as on Windows.
gboolean GtkWindow_::on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
  // The mask holds the bits that changed, so leaving a state counts as much as entering it. Other
  // changes, such as focus, are skipped here.
  if (state->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
    static_cast<GtkWindow_*>(data)->event(WindowEvent::Kind::resized);
  return FALSE;
}

gboolean GtkWindow_::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindow_*>(data)->event(WindowEvent::Kind::focus_gained);
  // FALSE lets GTK's own focus handling run after this one; on_focus_out does the same.
  return FALSE;
}

gboolean GtkWindow_::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindow_*>(data)->event(WindowEvent::Kind::focus_lost);
  return FALSE;
}

// Receives a JSON text from the bridge script, of kind "open" or "call". Each path returns TRUE,
// which tells WebKit that the reply is taken care of, even when a command will answer later.
gboolean GtkWindow_::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* self = static_cast<GtkWindow_*>(data);
  auto refuse = [&](const char* why) {
    webkit_script_message_reply_return_error_message(reply, why);
    return TRUE;
  };
  if (!jsc_value_is_string(value)) return refuse("malformed bridge message");
  GString_ text(jsc_value_to_string(value));
  auto message = parse_json_strict(text.get());
  if (!message || !message->is_object()) return refuse("malformed bridge message");
  const auto& m = *message;
  // A missing key and a value that is not a string both give an empty string, so a message without
  // "kind" ends up refused below.
  auto str = [&](const char* key) -> std::string {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string kind = str("kind");
  if (kind == "open") {
    (void)self->app_.open_from_click(str("url"));
    // "open" is answered with null whether or not the address was opened.
    Ref<JSCValue> none = Ref<JSCValue>::adopt(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, none.get());
    return TRUE;
  }
  if (kind != "call") return refuse("malformed bridge message");
  // "args" is passed on as text, not as a parsed object. The script context is shared so that it
  // still exists when page_call builds the answer.
  self->app_.page_call(*self, str("cmd"), str("args"), str("url"), reply,
                       Ref<JSCContext>::share(jsc_value_get_context(value)));
  return TRUE;
}

}  // namespace
}  // namespace shell::gtk

namespace shell {

Result<int> run(ShellSpec plan, int argc, char** argv) {
  // Also removes the options GTK recognises from argc and argv, so the argument list made below
  // holds the program's own. Without a display it returns false instead of ending the process.
  if (!gtk_init_check(&argc, &argv)) return fail("no display to open windows on");
  gtk::GtkApp app(std::move(plan));
  // The first entry, the program's name, is left out: argc 3 gives two arguments, and argc 0 an
  // empty list.
  auto host = update::platform_host(app.identity().version,
                                    std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                    [&app] { app.exit(0); });
  host.http.stop = &app.stop_signal();
  // Must come before run(), because setup may call updater(), which dereferences this pointer.
  app.updater_ = update::make_updater_service(std::move(host));
  return app.run();
}

}  // namespace shell
