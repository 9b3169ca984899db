// The shell's lifecycle, once: what every implementation of App (GTK, Win32
// and the tests' fake) does the same way. A backend keeps only what really
// differs: waking and ending its loop, making a native window, menu and
// tray, listing monitors, opening addresses, and the single-instance
// endpoint's transport.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_core.hpp"
#include "http.hpp"
#include "image.hpp"
#include "instance_protocol.hpp"
#include "loop_queue.hpp"
#include "tasks.hpp"
#include "window_registry.hpp"
#include "window_state.hpp"
#include "shell/app.hpp"

namespace shell {

// A window as the core keeps it: the native side is made after the window
// holds its label, and closed as the shell ends.
class NativeWindow : public Window {
 public:
  // Event loop. Makes the native window (and starts its webview).
  virtual Status build() = 0;
  // Event loop. Closes the native window as the shell ends.
  virtual void destroy() = 0;
};

// A window's operations from any thread: run now on the loop, else carried
// there and skipped when the window has closed meanwhile.
template <class Derived>
class WindowCore : public NativeWindow, public std::enable_shared_from_this<Derived> {
 public:
  const std::string& label() const override { return options_.label; }
  const WindowOptions& options() const { return options_; }
  bool closed() const { return closed_; }

 protected:
  WindowCore(App& app, WindowOptions options) : core_app_(app), options_(std::move(options)) {}

  Status post(std::function<void(Derived&)> fn) {
    if (closed_) return fail("the window is closed");
    auto self = this->shared_from_this();
    return core_app_.run_on_loop([self, fn = std::move(fn)] {
      if (!self->closed_) fn(*self);
    });
  }

  template <class T>
  Result<T> query(std::function<T(Derived&)> fn) {
    if (closed_) return fail("the window is closed");
    auto self = this->shared_from_this();
    if (core_app_.on_loop_thread()) return fn(*self);
    std::optional<T> answer;
    auto waited = core_app_.dispatch_wait([&] {
      if (!self->closed_) answer = fn(*self);
    });
    if (!waited) return fail(waited.error().message);
    if (!answer) return fail("the window is closed");
    return std::move(*answer);
  }

  App& core_app_;
  WindowOptions options_;
  std::atomic<bool> closed_{false};
};

// The tray's context menu as the core keeps it.
class NativeMenu {
 public:
  virtual ~NativeMenu() = default;
  // Any thread: items are made once on the loop before any other thread asks.
  virtual std::shared_ptr<MenuItem> item(std::string_view id) const = 0;
};

// The running copy's end of the single-instance hand-over.
class InstanceEndpoint {
 public:
  // Releases the endpoint (and joins any thread of its own): a start from
  // then on becomes the next running copy.
  virtual ~InstanceEndpoint() = default;
  // Event loop. Takes hand-overs from now on; `deliver` may run on any thread
  // and says whether the program took the hand-over, which the peer is told.
  virtual Status serve(std::function<bool(instance::Handover)> deliver) = 0;
};

// What a start learned when it tried to become the one copy.
struct InstanceClaim {
  // Another copy runs: end now, with status 0 when it took this start's
  // command line, else with `failure` (it never took it, however often asked).
  bool end = false;
  std::string failure;
  // This copy is the one: its endpoint. Null when it runs alone because the
  // hand-over cannot work here.
  std::unique_ptr<InstanceEndpoint> endpoint;
};

// One try at each step of the claim, as a platform does it.
struct ClaimSteps {
  enum class Listen { serving, taken, impossible };
  // handed_over: the running copy took the start; refused: it will not (it
  // is ending); unanswered: it had the message but gave no answer in time;
  // not_there: nobody to hand to yet; foreign: not a copy of ours.
  enum class Reach { handed_over, refused, unanswered, not_there, foreign };
  // Become the serving copy: `serving` (endpoint set), `taken` (another copy
  // holds it: hand over), or `impossible` (run alone).
  std::function<Listen(std::unique_ptr<InstanceEndpoint>& endpoint)> listen;
  // Hand this start's message to the copy that holds the endpoint.
  std::function<Reach()> hand_over;
};
// The claim: listen, else hand over, a few times over a few seconds (the
// holder may be between taking the endpoint and serving it, busy, or ending
// and about to let it go). A copy that never takes the start still gets this
// start's end, as a failure: two copies would fight over one profile, and a
// start is never silently lost.
InstanceClaim claim_instance(const ClaimSteps& steps);
// A program that runs one copy per user claims it with `claim` (the
// platform's); others neither claim nor serve.
InstanceClaim claim_if_single(const ShellSpec& plan, int argc, char** argv,
                              InstanceClaim (*claim)(const std::string& identifier, int argc, char** argv));
// The message for this start. Arguments past the limits are not handed over;
// the running copy still comes forward.
Result<std::string> handover_message(instance::Handover h);

class AppCore : public App {
 public:
  ~AppCore() override;

  const AppIdentity& identity() const override { return plan_.identity; }
  const std::string& pages_origin() const override { return pages_origin_; }
  std::shared_ptr<Window> window(std::string_view label) override { return windows_.find(label); }
  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
  Status create_menu(std::vector<MenuEntry> entries, std::function<void(const std::string&)> on_click) override;
  std::shared_ptr<MenuItem> menu_item(std::string_view id) override { return menu_ ? menu_->item(id) : nullptr; }
  Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) override;
  Result<std::shared_ptr<MediaControls>> create_media_controls(MediaControlsOptions options) override;
  bool dispatch(std::function<void()> fn) override;
  bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }
  bool spawn(std::function<void()> fn) override { return tasks_.post(std::move(fn)); }
  Status start_thread(std::function<void()> fn) override { return tasks_.start_thread(std::move(fn)); }
  const StopSignal& stop_signal() const override { return tasks_.stop_signal(); }
  void exit(int code) override;
  void exit_with_error(std::string error) override;
  UpdaterService& updater() override { return *updater_; }
  Result<FetchAnswer> fetch(const FetchRequest& request) override;
  Result<std::vector<unsigned char>> image_to_png(const std::vector<unsigned char>& bytes, int max_px) override;
  // The plan's cache folder, else the platform's (profile_folders()).
  std::string cache_folder() const override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool enabled) override;

  // Backend side.
  const ShellSpec& plan() const { return plan_; }
  const BridgeCore& bridge() const { return bridge_; }
  // Every window event goes through here: the program's handler, then the
  // place of a window about to close is kept for the state file.
  void window_event(Window& w, WindowEvent& e);
  // A window's native side is gone.
  void forget(const std::string& label);
  // Event loop: a later start handed over. Held until setup has run, dropped
  // once the program is ending.
  void second_launch(instance::Handover h);
  // Event loop: the session ends; what a quit keeps is written now (the
  // system may end the process soon after), then the program quits.
  void end_session();
  // True once the program has started ending (the first exit wins, or the
  // loop returned).
  bool ending() const { return quitting_ || finished_; }
  // The exit status asked for, once ending.
  std::optional<int> exit_status() const;
  // What ended start-up or setup, empty when nothing did.
  std::string failure() const;

 protected:
  // `platform_state_file`: with no window-state path in the plan, use the
  // platform's file (the fake keeps its table in memory instead).
  AppCore(ShellSpec plan, std::string pages_origin, bool platform_state_file = true);

  // Any thread: have the loop call drain_loop() soon. False when the
  // platform refused.
  virtual bool wake_loop() = 0;
  // Event loop: make the loop return.
  virtual void quit_loop() = 0;
  // Makes the native side's object for a window (not yet built).
  virtual std::shared_ptr<NativeWindow> new_window(WindowOptions options) = 0;
  // Event loop: the tray's menu and the tray icon, natively.
  virtual std::unique_ptr<NativeMenu> new_menu(const std::vector<MenuEntry>& entries,
                                               std::function<void(const std::string&)> on_click) = 0;
  virtual Result<std::shared_ptr<Tray>> build_tray(TrayOptions options) = 0;
  // Event loop: the media controls, natively. The backends have none yet.
  virtual Result<std::shared_ptr<MediaControls>> build_media_controls(MediaControlsOptions options);
  // Any thread: an HTTP client with these options (the platform's, or a
  // test's double). None by default.
  virtual Result<std::unique_ptr<http::Client>> new_http_client(const http::Options& options);
  // Event loop, the program's hand-over handler about to run (GTK passes the
  // launcher's activation token to the windows first).
  virtual void deliver_launch(instance::Handover h);
  // After the loop: the backend's own sources go before the windows, and
  // the engine is let see the windows go.
  virtual void before_windows_destroyed() {}
  virtual void after_windows_destroyed() {}

  // The endpoint a later start hands over to; set before begin().
  void adopt_instance_endpoint(std::unique_ptr<InstanceEndpoint> endpoint) { instance_ = std::move(endpoint); }
  // Event loop, before the loop runs: hand-overs are taken from now on.
  void begin();
  // Event loop: runs the program's setup once the backend is ready; a
  // failure ends the program. Hand-overs held meanwhile follow.
  Status run_setup();
  // Event loop: start-up failed before setup could run.
  void fail_start(std::string error);
  // Event loop: ends the program with `code` (the first call wins).
  void quit(int code);
  // Event loop: runs what other threads posted.
  void drain_loop() { loop_queue_.drain(); }
  bool loop_idle() const { return loop_queue_.empty(); }
  // Refuses posts from now on and drops what is queued.
  void close_loop() { loop_queue_.close(); }
  // After the loop has returned: save the window state, stop and join every
  // background thread and task, close the loop queue, destroy the windows.
  // Run's result.
  Result<int> finish();
  void save_window_state();
  template <class W>
  std::vector<std::shared_ptr<W>> windows_as() const {
    std::vector<std::shared_ptr<W>> out;
    for (auto& w : windows_.all()) out.push_back(std::static_pointer_cast<W>(w));
    return out;
  }
  WindowStateKeeper* window_state() { return window_state_.get(); }
  template <class M>
  M* menu_as() const {
    return static_cast<M*>(menu_.get());
  }
  WindowRegistry<NativeWindow>& windows() { return windows_; }
  TaskOwner& tasks() { return tasks_; }

 private:
  ShellSpec plan_;
  std::string pages_origin_;
  BridgeCore bridge_;
  TaskOwner tasks_;
  std::thread::id loop_thread_;
  LoopQueue loop_queue_;
  WindowRegistry<NativeWindow> windows_;
  std::unique_ptr<WindowStateKeeper> window_state_;
  std::unique_ptr<InstanceEndpoint> instance_;
  std::unique_ptr<NativeMenu> menu_;
  std::vector<instance::Handover> held_launches_;
  bool setup_ran_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<bool> quitting_{false};
  std::atomic<int> exit_code_{0};
  mutable std::mutex failure_mutex_;
  std::string failure_;

 public:
  // Set before the loop runs; declared last, so it goes before the threads'
  // owner it may hold on to.
  std::unique_ptr<UpdaterService> updater_;
};

// A backend's app: its window and menu types, made with the backend itself.
template <class Self, class W, class M>
class BackendApp : public AppCore {
 protected:
  using AppCore::AppCore;
  std::shared_ptr<NativeWindow> new_window(WindowOptions options) override {
    return std::make_shared<W>(static_cast<Self&>(*this), std::move(options));
  }
  std::unique_ptr<NativeMenu> new_menu(const std::vector<MenuEntry>& entries,
                                       std::function<void(const std::string&)> on_click) override {
    return std::make_unique<M>(static_cast<Self&>(*this), entries, std::move(on_click));
  }
  // The platform's codecs (os/posix/image_pixbuf.cpp, os/win32/image_win32.cpp), in a helper
  // process that the program's end kills.
  Result<std::vector<unsigned char>> image_to_png(const std::vector<unsigned char>& bytes, int max_px) override {
    return image::to_png_in_helper(bytes, max_px, stop_signal());
  }
  // The platform's client (libsoup, WinHTTP).
  Result<std::unique_ptr<http::Client>> new_http_client(const http::Options& options) override {
    return http::make_client(options);
  }
};

}  // namespace shell
