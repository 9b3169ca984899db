// An in-memory stand-in for the shell: records what the program asked for and
// lets tests play the event loop, the pages and the windows.
#pragma once

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/common/app_core.hpp"
#include "../src/common/bridge_transport.hpp"
#include "../src/common/webview_queue.hpp"
#include "fake_updater.hpp"
#include "shell/app.hpp"

namespace shell::testing {

class FakeApp;

class FakeWindow : public NativeWindow {
 public:
  FakeWindow(FakeApp& app, WindowOptions options);
  Status build() override;
  // The window goes: destroyed is reported and the shell forgets it.
  void destroy() override;

  const std::string& label() const override { return options_.label; }
  Status show() override { return act("show", [&] { visible_ = true; }); }
  Status hide() override { return act("hide", [&] { visible_ = false; }); }
  Status unminimize() override { return act("unminimize", [&] { minimized_ = false; }); }
  Status focus() override { return act("focus", [] {}); }
  Status close() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<WindowGeometry> geometry() override;
  Status set_position(Point p) override;
  Status set_inner_size(Size s) override;
  Status set_maximized(bool on) override;
  Status set_fullscreen(bool on) override;
  Status set_decorations(bool on) override;
  Status start_drag() override { return act("start_drag", [] {}); }
  Status eval(std::string script) override;
  Status load(std::string url) override;
  Result<std::string> url() override;
  Status with_webview(std::function<void(NativeWebview)> step) override;

  // Test side.
  const WindowOptions& options() const { return options_; }
  std::vector<std::string> evals() const;
  // Every address load() was given, resolved as the shell resolves it.
  std::vector<std::string> loads() const;
  std::vector<std::string> actions() const;
  void set_url(std::string url);
  void set_minimized(bool m) { minimized_ = m; }
  void set_visible(bool v) { visible_ = v; }
  // Makes every later operation fail, as a platform refusal would.
  void fail_everything(bool f) { failing_ = f; }
  // Makes one operation fail from now on ("set_inner_size", "show"...).
  void fail_action(std::string name) {
    std::lock_guard lock(mutex_);
    failing_action_ = std::move(name);
  }
  int webview_steps() const { return webview_steps_; }
  // The webview as WebView2 makes it: pending until the test says. Call
  // before anything is queued; finish_webview then reports the event.
  void hold_webview();
  void finish_webview(bool ok, std::string error = {});
  PageBridge& page_bridge() { return bridge_; }
  // A new top document: answers owed to the old one are dropped.
  void commit_document(std::string url);
  // The user (or the system) moved, resized or changed the window. A window
  // in its normal state is its own restored place.
  void set_geometry(WindowGeometry g);
  // The system reports `e` to the program's handler; returns it as the
  // handler left it.
  WindowEvent raise(WindowEvent e);
  // The user closes the window: close_requested, then the close unless the
  // program kept the window. True when the window closed.
  bool user_close();

 private:
  template <class F>
  Status act(const char* name, F&& f) {
    std::lock_guard lock(mutex_);
    if (failing_ || closed_ || failing_action_ == name) return fail(std::string(name) + " failed");
    actions_.emplace_back(name);
    f();
    return {};
  }

  bool failing_action(const char* name) const {
    std::lock_guard lock(mutex_);
    return failing_action_ == name;
  }
  // Runs `fn` on the loop unless the window has closed by then.
  Status on_loop(const char* name, std::function<void(FakeWindow&)> fn);
  // Through the shell's own window-event path.
  void report(WindowEvent& e);

  // Maximizing fills the work area of the monitor holding the window.
  Rect work_area() const;

  FakeApp& app_;
  WindowOptions options_;
  mutable std::mutex mutex_;
  std::string url_;
  WindowGeometry geometry_;
  WebviewQueue queue_;
  PageBridge bridge_;
  std::vector<std::string> evals_;
  std::vector<std::string> loads_;
  std::vector<std::string> actions_;
  std::string failing_action_;
  std::atomic<bool> visible_{true}, minimized_{false}, failing_{false}, closed_{false};
  std::atomic<int> webview_steps_{0};
  bool held_ = false;  // the test finishes the webview itself
};

class FakeMenuItem : public MenuItem {
 public:
  explicit FakeMenuItem(MenuEntry entry) : entry_(std::move(entry)) {}
  const std::string& id() const override { return entry_.id; }
  Status set_text(std::string text) override {
    std::lock_guard lock(mutex_);
    entry_.text = std::move(text);
    return {};
  }
  Status set_checked(bool checked) override {
    std::lock_guard lock(mutex_);
    entry_.checked = checked;
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return entry_.text;
  }
  bool checked() const {
    std::lock_guard lock(mutex_);
    return entry_.checked;
  }

 private:
  mutable std::mutex mutex_;
  MenuEntry entry_;
};

// The shell's own lifecycle (AppCore) with the test thread as its event loop.
class FakeApp : public AppCore {
 public:
  // The thread that builds the FakeApp plays the event loop.
  explicit FakeApp(ShellSpec plan);
  // Shuts down as run() does before the real app is destroyed.
  ~FakeApp() override;

  bool profile_persistent() const override { return true; }
  // Empty unless a test sets one (set_cache_folder): tests never write to
  // the user's own cache.
  std::string cache_folder() const override;
  // The fake's codec: any bytes "decode" to fake_png(bytes) unless images fail.
  Result<std::vector<unsigned char>> image_to_png(const std::vector<unsigned char>& bytes, int max_px) override;
  // Debug builds abort where the real shells would refuse: a test that calls
  // it off the loop is at fault.
  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
  std::vector<Monitor> monitors() override;
  bool spawn(std::function<void()> fn) override;
  Status start_thread(std::function<void()> fn) override;
  Status open_url(std::string_view url) override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool enabled) override;

  // Test side.
  // Runs setup as the real shell would once its loop is ready.
  Status start();
  // Runs every task queued for the event loop (including ones queued meanwhile).
  void run_pending();
  // Waits for every spawned task, running loop tasks meanwhile.
  void settle();
  // Plays the end of run(), as the real shells do it: the window state is
  // saved, then stop and join every owned thread and pool task; dispatch is
  // refused afterwards; the windows are destroyed. The loop is not served
  // meanwhile.
  void shutdown();
  // A later start handed over (through the loop, as the real endpoints do).
  void hand_over(std::vector<std::string> args, std::string cwd = {});
  // The endpoint later starts hand over to, as a backend's claim gives it;
  // before start(), which serves it.
  void adopt_endpoint(std::unique_ptr<InstanceEndpoint> endpoint) { adopt_instance_endpoint(std::move(endpoint)); }
  // Lets `after` more threads start, then makes start_thread fail, as when
  // the system has no thread to give.
  void fail_start_thread(int after = 0) { threads_left_ = after; }
  // A page call through the real bridge path (message codec, grant check,
  // decoding, async pool) from the top document of `window` at `page_url`;
  // waits for the answer. `args` goes into the call text as given, so text
  // that is no JSON makes a call the shell answers with an argument error.
  CommandResult invoke(const std::string& window, const std::string& page_url, const std::string& command,
                       std::string args = "{}");
  // The same with the raw message text and source; the reply text, or the
  // refusal. Does not wait for async commands: call settle().
  Result<std::string> post_message(const std::string& window, const MessageSource& source, std::string_view text,
                                   std::function<void(std::string)> on_reply);
  void set_monitors(std::vector<Monitor> m);
  TrayOptions* tray_options() { return tray_ ? &*tray_ : nullptr; }
  // The media controls the program made, as a desktop would see them: what
  // each show() asked, in order, and the buttons the test presses.
  struct FakeMedia : MediaControls {
    MediaControlsOptions options;
    std::vector<std::pair<MediaShown, std::optional<std::int64_t>>> shown;
    void show(const MediaShown& s, std::optional<std::int64_t> seeked) override { shown.emplace_back(s, seeked); }
    bool watched() const override { return is_watched; }
    // Event loop, as the backends deliver buttons.
    void press(MediaButton b) {
      if (options.on_button) options.on_button(b);
    }
    // Event loop: a panel reads the player for the first time (as on Linux).
    void watch() {
      if (is_watched) return;
      is_watched = true;
      if (options.on_watched) options.on_watched();
    }
    bool is_watched = true;
  };
  std::shared_ptr<FakeMedia> media() { return media_; }
  // The next create_media_controls fails, as on a desktop without them.
  void no_media_controls() { media_refused_ = true; }
  // The next media controls are shown by nobody until FakeMedia::watch().
  void unwatched_media_controls() { media_unwatched_ = true; }
  // The web the program's own fetches reach (App::fetch goes through the
  // shell's path to this client): a table of answers by address. An address
  // not in the table fails as an unreachable host; a body over the request's
  // max_body fails as the real clients fail it.
  struct WebAnswer {
    int status = 200;
    std::vector<unsigned char> body;
    std::string error;  // set: the transfer fails with it
    bool held = false;  // the transfer waits for release() (or stop)
  };
  void serve(const std::string& url, WebAnswer answer);
  // A held transfer of `url` goes on.
  void release(const std::string& url);
  // Every request that reached the client, in order.
  std::vector<http::Request> web_requests() const;
  // How many transfers of `url` are waiting in a hold now.
  int web_waiting(const std::string& url) const;
  void set_cache_folder(std::string folder);
  // What the fake codec makes of `bytes`: a PNG signature and their size.
  static std::vector<unsigned char> fake_png(const std::vector<unsigned char>& bytes, int max_px);
  // Every image the codec was given (its size and max_px), in order.
  std::vector<std::pair<std::size_t, int>> image_calls() const;
  void fail_images(bool f) { fail_images_ = f; }
  struct Web;  // the table, shared with the clients made from it
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  std::shared_ptr<FakeMenuItem> fake_menu_item(std::string_view id);
  std::vector<std::string> opened_urls() const;
  void fail_open_url(bool f) { fail_open_ = f; }
  void fail_create_window(bool f) { fail_create_ = f; }
  // Makes dispatch refuse, as after the loop has ended.
  void end_loop() { close_loop(); }
  std::optional<int> exit_code() const;
  // What exit_with_error said; empty when it was not called.
  std::string start_error() const;
  std::function<void(const std::string&)> menu_click;
  // Launch at login: the registration's state, as the desktop would keep it
  // (starts off), and switches that make the question or the request fail
  // (a failed request leaves the state as it was).
  bool autostart() const { return autostart_; }
  void set_autostart_state(bool on) { autostart_ = on; }
  void fail_autostart_question(bool f) { fail_autostart_question_ = f; }
  void fail_autostart_request(bool f) { fail_autostart_request_ = f; }
  // Every request that reached the fake, failed ones included, in order.
  std::vector<bool> autostart_requests() const;
  FakeUpdater& fake_updater() { return static_cast<FakeUpdater&>(*updater_); }
  // The window-state table when the plan remembers windows (else null). The
  // file is read at construction from plan().window_state_path and written by
  // shutdown(); with no path the table lives in memory only, so that tests
  // never touch the user's own file.
  using AppCore::window_state;

 protected:
  bool wake_loop() override { return true; }  // the test thread drains when it likes
  void quit_loop() override {}
  std::shared_ptr<NativeWindow> new_window(WindowOptions options) override;
  std::unique_ptr<NativeMenu> new_menu(const std::vector<MenuEntry>& entries,
                                       std::function<void(const std::string&)> on_click) override;
  Result<std::shared_ptr<Tray>> build_tray(TrayOptions options) override;
  Result<std::shared_ptr<MediaControls>> build_media_controls(MediaControlsOptions options) override;
  Result<std::unique_ptr<http::Client>> new_http_client(const http::Options& options) override;

 private:
  std::shared_ptr<Web> web_;
  std::string cache_folder_;
  std::vector<std::pair<std::size_t, int>> image_calls_;
  std::atomic<bool> fail_images_{false};
  std::shared_ptr<FakeMedia> media_;
  bool media_refused_ = false;
  bool media_unwatched_ = false;
  friend class FakeWindow;
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::optional<TrayOptions> tray_;
  std::vector<std::string> opened_;
  std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> fail_open_{false}, fail_create_{false};
  std::atomic<bool> autostart_{false}, fail_autostart_question_{false}, fail_autostart_request_{false};
  std::vector<bool> autostart_requests_;
  std::atomic<int> threads_left_{std::numeric_limits<int>::max()};
};

}  // namespace shell::testing
