#include "fake_app.hpp"

#include <condition_variable>

#include "../src/common/bridge_core.hpp"
#include "shell/assert.hpp"

namespace shell::testing {

// The outer size equals the inner size, as a fake window has no frame. The queue starts ready, so
// scripts and steps run without waiting unless hold_webview() swaps in a fresh queue.
FakeWindow::FakeWindow(FakeApp& app, WindowOptions options)
    : app_(app), options_(std::move(options)), url_(options_.url) {
  geometry_.inner_size = options_.inner_size;
  geometry_.outer_size = options_.inner_size;
  if (options_.position) geometry_.position = *options_.position;
  geometry_.decorations = options_.decorations;
  geometry_.visible = options_.visible;
  geometry_.restored = Rect{geometry_.position, geometry_.inner_size};
  queue_.ready();
}

// The window must already be in the application's table, because the shared pointer that keeps it
// alive until the event is delivered is looked up there by label.
Status FakeWindow::build() {
  if (app_.fail_create_) return fail("the platform refused the window");
  // The webview is ready once the loop turns, as the engines report it;
  // unless a test holds it to play WebView2's slower start.
  auto self = std::static_pointer_cast<FakeWindow>(app_.fake_window(label()));
  (void)app_.dispatch([self] {
    WindowEvent ready{WindowEvent::Kind::webview_ready};
    // The flags are read when the loop turns, not when build() is called, so a hold_webview() made
    // in between still suppresses the ready event.
    if (!self->held_ && !self->closed_) self->report(ready);
  });
  return {};
}

void FakeWindow::report(WindowEvent& e) { app_.window_event(*this, e); }

Status FakeWindow::close() {
  if (failing_ || closed_ || failing_action("close")) return fail("close failed");
  // As the engines do it: close_requested (where the program may keep the
  // window, and the shell keeps its place), then the window goes.
  auto self = std::static_pointer_cast<FakeWindow>(app_.fake_window(label()));
  return app_.run_on_loop([self] {
    // Two closes can be queued before the loop turns; the first may already have destroyed the
    // window when the second runs.
    if (self->closed_) return;
    WindowEvent e{WindowEvent::Kind::close_requested};
    self->report(e);
    // The answer is read as soon as report() returns, so a handler that wants to keep the window
    // must set prevent_close before it returns.
    if (!e.prevent_close) self->destroy();
  });
}

void FakeWindow::destroy() {
  // The exchange lets one caller through, so the close action is recorded and the destroyed event
  // reported once, however many paths lead here.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    actions_.emplace_back("close");
    queue_.failed();
  }
  // Reported after the lock is released, since a handler may ask this window for something that
  // takes mutex_. The label is forgotten last, after the handlers have run.
  WindowEvent gone{WindowEvent::Kind::destroyed};
  report(gone);
  app_.forget(label());
}

// Returns a copy with visible and minimized taken from their atomics, which override the fields
// stored in geometry_. In the normal state the restored place is the current one; otherwise the
// stored one is kept.
Result<WindowGeometry> FakeWindow::geometry() {
  std::lock_guard lock(mutex_);
  if (failing_ || closed_) return fail("geometry failed");
  WindowGeometry g = geometry_;
  g.visible = visible_;
  g.minimized = minimized_;
  if (!g.maximized && !g.fullscreen && !g.minimized) g.restored = Rect{g.position, g.inner_size};
  return g;
}

// Chooses the monitor holding the window's top left corner, then the primary one, then the first
// in the list. With no monitors it returns the window's own rectangle, so maximizing leaves
// position and size as they were.
Rect FakeWindow::work_area() const {
  const auto monitors = app_.monitors();
  for (const auto& m : monitors)
    if (m.bounds.contains(geometry_.position)) return m.work_area;
  for (const auto& m : monitors)
    if (m.primary) return m.work_area;
  return monitors.empty() ? Rect{geometry_.position, geometry_.inner_size} : monitors.front().work_area;
}

// Position and size change the restored place only in the normal state, as a
// window manager would keep it.
Status FakeWindow::set_position(Point p) {
  return act("set_position", [&] {
    geometry_.position = p;
    if (!geometry_.maximized && !geometry_.fullscreen) geometry_.restored = Rect{p, geometry_.inner_size};
  });
}
Status FakeWindow::set_inner_size(Size s) {
  // A zero or negative side is refused before act() is reached, so the stored geometry does not
  // change.
  if (s.width <= 0 || s.height <= 0) return fail("a window needs a positive size");
  return act("set_inner_size", [&] {
    geometry_.inner_size = s;
    if (!geometry_.maximized && !geometry_.fullscreen) geometry_.restored = Rect{geometry_.position, s};
  });
}
// The restored place is left alone while maximizing, which is what makes the way back possible. On
// the default monitor, a window of 800 by 600 at 100,100 becomes 1920 by 1040 at 0,0, and turning
// it off brings back 800 by 600 at 100,100.
Status FakeWindow::set_maximized(bool on) {
  return act("set_maximized", [&] {
    // Asking for the state already held changes no geometry, so a window moved while maximized is
    // not pulled back to the work area by a second request.
    if (on == geometry_.maximized) return;
    if (on) {
      const Rect area = work_area();
      geometry_.position = area.position;
      geometry_.inner_size = area.size;
    } else if (geometry_.restored && !geometry_.fullscreen) {
      geometry_.position = geometry_.restored->position;
      geometry_.inner_size = geometry_.restored->size;
    }
    // In fullscreen, turning maximized off clears only this flag; position and size stay as they
    // are.
    geometry_.maximized = on;
  });
}
// Only the flag changes, not the size. While it is set, moves and resizes no longer update the
// restored place.
Status FakeWindow::set_fullscreen(bool on) { return act("set_fullscreen", [&] { geometry_.fullscreen = on; }); }
Status FakeWindow::set_decorations(bool on) { return act("set_decorations", [&] { geometry_.decorations = on; }); }

// The atomics must be updated with the struct, because geometry(), is_visible() and is_minimized()
// answer from them. In the normal state a restored place given by the caller is overwritten with
// the current one.
void FakeWindow::set_geometry(WindowGeometry g) {
  std::lock_guard lock(mutex_);
  if (!g.maximized && !g.fullscreen && !g.minimized) g.restored = Rect{g.position, g.inner_size};
  geometry_ = g;
  visible_ = g.visible;
  minimized_ = g.minimized;
}

// Call this before the loop turns after build(), or the ready event will already have gone out.
// Scripts and steps then collect in the new queue until finish_webview().
void FakeWindow::hold_webview() {
  std::lock_guard lock(mutex_);
  held_ = true;
  queue_ = WebviewQueue();
}

// The waiting steps are moved out and the live queue is settled first, under the lock. On success
// the steps run before webview_ready is reported; on failure they are dropped unrun and
// webview_failed carries the error.
void FakeWindow::finish_webview(bool ok, std::string error) {
  WebviewQueue pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::exchange(queue_, WebviewQueue());
    if (ok) queue_.ready();
    else queue_.failed();
  }
  // Outside the lock: a step may call back into its window.
  if (ok) pending.ready();
  WindowEvent e{ok ? WindowEvent::Kind::webview_ready : WindowEvent::Kind::webview_failed};
  e.error = std::move(error);
  report(e);
}

// Returns the event as the handlers left it, so a test can read what they wrote, such as
// prevent_close.
WindowEvent FakeWindow::raise(WindowEvent e) {
  report(e);
  return e;
}

// Runs on the calling thread at once, where close() posts the same sequence to the loop. False
// means a handler kept the window.
bool FakeWindow::user_close() {
  WindowEvent e{WindowEvent::Kind::close_requested};
  report(e);
  if (e.prevent_close) return false;
  destroy();
  return true;
}

// The address is set first, so anything that asks for url() during document_changed() gets the new
// one.
void FakeWindow::commit_document(std::string url) {
  set_url(std::move(url));
  bridge_.document_changed();
}

Result<bool> FakeWindow::is_minimized() {
  if (failing_ || closed_) return fail("is_minimized failed");
  return minimized_.load();
}

Result<bool> FakeWindow::is_visible() {
  if (failing_ || closed_) return fail("is_visible failed");
  return visible_.load();
}

// Checked twice: here, so the caller gets an error at once, and again on the loop, because the
// window may close in between and the step is then skipped. The lock is released before posting,
// since the steps take mutex_ themselves.
Status FakeWindow::on_loop(const char* name, std::function<void(FakeWindow&)> fn) {
  {
    std::lock_guard lock(mutex_);
    if (failing_ || closed_) return fail(std::string(name) + " failed");
  }
  auto self = std::static_pointer_cast<FakeWindow>(app_.fake_window(label()));
  if (!self) return fail(std::string(name) + " failed");
  return app_.run_on_loop([self, fn = std::move(fn)] {
    if (!self->closed_) fn(*self);
  });
}

// Scripts reach the engine on the loop, in the order asked with the steps.
Status FakeWindow::eval(std::string script) {
  return on_loop("eval", [script = std::move(script)](FakeWindow& w) {
    std::lock_guard lock(w.mutex_);
    w.queue_.run_or_queue([&w, script] { w.evals_.push_back(script); });
  });
}

// Only records the resolved address. url() keeps its old value until a test calls set_url() or
// commit_document().
Status FakeWindow::load(std::string url) {
  std::lock_guard lock(mutex_);
  if (failing_ || closed_ || failing_action_ == "load") return fail("load failed");
  loads_.push_back(app_.start_address(url));
  return {};
}

std::vector<std::string> FakeWindow::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

Result<std::string> FakeWindow::url() {
  std::lock_guard lock(mutex_);
  if (failing_ || closed_) return fail("url failed");
  return url_;
}

// Steps run on the loop, in the order asked, once the webview is ready.
Status FakeWindow::with_webview(std::function<void(NativeWebview)> step) {
  return on_loop("with_webview", [step = std::move(step)](FakeWindow& w) {
    auto run = [&w, step] {
      ++w.webview_steps_;
      step(NativeWebview{});
    };
    // Unlike eval(), a ready step runs with the lock released, because it is the caller's code and
    // may call back into the window. That is why the state is tested here instead of leaving it to
    // run_or_queue().
    std::unique_lock lock(w.mutex_);
    if (w.queue_.state() != WebviewQueue::State::ready) {
      w.queue_.run_or_queue(std::move(run));
      return;
    }
    lock.unlock();
    run();
  });
}

std::vector<std::string> FakeWindow::evals() const {
  std::lock_guard lock(mutex_);
  return evals_;
}

std::vector<std::string> FakeWindow::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

void FakeWindow::set_url(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

FakeApp::FakeApp(ShellSpec plan) : AppCore(plan, "lumora://" + plan.app_pages_host, false) {
  monitors_ = {Monitor{"fake", Rect{{0, 0}, {1920, 1080}}, Rect{{0, 0}, {1920, 1040}}, 1.0, true}};
  updater_ = std::make_unique<FakeUpdater>([this](int code) { exit(code); }, &stop_signal());
  web_ = std::make_shared<Web>();
}

// Finishing must happen here, while this class's members still exist; by the time the base
// destructor runs they are gone.
FakeApp::~FakeApp() { shutdown(); }

// The table and its holds, shared with every client made from it.
struct FakeApp::Web {
  // The mutex guards the other members. waiting counts, for each address, the requests now blocked
  // on a held answer.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, WebAnswer> answers;
  std::vector<http::Request> requests;
  std::map<std::string, int> waiting;
};

namespace {

class FakeHttpClient : public http::Client {
 public:
  // The stop signal is a plain pointer, so its owner must outlive the client; the table is shared
  // and may outlive the application.
  FakeHttpClient(std::shared_ptr<FakeApp::Web> web, const StopSignal* stop) : web_(std::move(web)), stop_(stop) {}

  Result<http::Response> get(const http::Request& request) override {
    std::unique_lock lock(web_->mutex);
    // Recorded before the lookup, so requests for unknown addresses show up in web_requests() too.
    web_->requests.push_back(request);
    auto it = web_->answers.find(request.url);
    if (it == web_->answers.end()) return fail("http: " + request.url + ": could not resolve host");
    if (it->second.held) {
      // Woken by release() or by stop.
      auto wake = stop_ ? stop_->on_stop([web = web_] {
        // Taking the mutex before notifying keeps a stop from slipping between the waiter's test
        // of its condition and its sleep, where the wake-up would be lost.
        std::lock_guard l(web->mutex);
        web->changed.notify_all();
      })
                        : StopSignal::Callback();
      ++web_->waiting[request.url];
      web_->changed.wait(lock, [&] {
        return !web_->answers[request.url].held || (stop_ && stop_->stop_requested());
      });
      --web_->waiting[request.url];
      // Stop wins even if the answer was released at the same moment.
      if (stop_ && stop_->stop_requested()) return fail("http: stopped");
      // Read again after the wait, so a serve() made during the hold decides what the waiting
      // request gets.
      it = web_->answers.find(request.url);
    }
    const FakeApp::WebAnswer& answer = it->second;
    if (!answer.error.empty()) return fail(answer.error);
    // A body of exactly max_body bytes passes: with a limit of 10, 10 bytes are returned and 11
    // fail.
    if (answer.body.size() > request.max_body)
      return fail("http: the answer is larger than " + std::to_string(request.max_body) + " bytes");
    http::Response response;
    response.status = answer.status;
    if (request.binary) response.bytes = answer.body;
    else response.body.assign(answer.body.begin(), answer.body.end());
    return response;
  }

 private:
  std::shared_ptr<FakeApp::Web> web_;
  const StopSignal* stop_;
};

}  // namespace

Result<std::unique_ptr<http::Client>> FakeApp::new_http_client(const http::Options& options) {
  return std::unique_ptr<http::Client>(std::make_unique<FakeHttpClient>(web_, options.stop));
}

// Replaces the whole answer, its held flag included, so serving an answer that is not held also
// frees the requests waiting on that address. Waiters for different addresses share one condition,
// hence notify_all.
void FakeApp::serve(const std::string& url, WebAnswer answer) {
  std::lock_guard lock(web_->mutex);
  web_->answers[url] = std::move(answer);
  web_->changed.notify_all();
}

void FakeApp::release(const std::string& url) {
  std::lock_guard lock(web_->mutex);
  web_->answers[url].held = false;
  web_->changed.notify_all();
}

std::vector<http::Request> FakeApp::web_requests() const {
  std::lock_guard lock(web_->mutex);
  return web_->requests;
}

// Lets a test wait until a request is really blocked before it releases or stops it.
int FakeApp::web_waiting(const std::string& url) const {
  std::lock_guard lock(web_->mutex);
  auto it = web_->waiting.find(url);
  return it == web_->waiting.end() ? 0 : it->second;
}

std::string FakeApp::cache_folder() const {
  std::lock_guard lock(mutex_);
  return cache_folder_;
}

void FakeApp::set_cache_folder(std::string folder) {
  std::lock_guard lock(mutex_);
  cache_folder_ = std::move(folder);
}

// The PNG signature followed by a readable note, not a decodable picture. Three bytes at 64 px
// give the note "fake 3 bytes in 64 px", so a test can compute the expected result.
std::vector<unsigned char> FakeApp::fake_png(const std::vector<unsigned char>& bytes, int max_px) {
  std::vector<unsigned char> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const std::string note = "fake " + std::to_string(bytes.size()) + " bytes in " + std::to_string(max_px) + " px";
  out.insert(out.end(), note.begin(), note.end());
  return out;
}

Result<std::vector<unsigned char>> FakeApp::image_to_png(const std::vector<unsigned char>& bytes, int max_px) {
  bool failing = false;
  {
    // Decided as the call is recorded: a test that waits for the call may
    // change the switch for the next one.
    std::lock_guard lock(mutex_);
    image_calls_.emplace_back(bytes.size(), max_px);
    failing = fail_images_;
  }
  if (failing) return fail("image: not an image this system reads");
  return fake_png(bytes, max_px);
}

std::vector<std::pair<std::size_t, int>> FakeApp::image_calls() const {
  std::lock_guard lock(mutex_);
  return image_calls_;
}

void FakeApp::shutdown() { (void)finish(); }

void FakeApp::hand_over(std::vector<std::string> args, std::string cwd) {
  instance::Handover h;
  h.args = std::move(args);
  h.cwd = std::move(cwd);
  (void)dispatch([this, h = std::move(h)]() mutable { second_launch(std::move(h)); });
}

// The downcast holds because new_window() and invoke() put only FakeWindow objects forward for the
// table.
std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
  return std::static_pointer_cast<FakeWindow>(windows().find(label));
}

Result<std::shared_ptr<Window>> FakeApp::create_window(WindowOptions options) {
  SHELL_ASSERT_LOOP(*this);
  return AppCore::create_window(std::move(options));
}

std::shared_ptr<NativeWindow> FakeApp::new_window(WindowOptions options) {
  auto w = std::make_shared<FakeWindow>(*this, std::move(options));
  w->set_visible(w->options().visible);
  return w;
}

Result<std::shared_ptr<Tray>> FakeApp::build_tray(TrayOptions options) {
  std::lock_guard lock(mutex_);
  if (tray_) return fail("the tray icon exists");
  tray_ = std::move(options);
  struct FakeTray : Tray {
    Status set_tooltip(std::string) override { return {}; }
  };
  return std::shared_ptr<Tray>(std::make_shared<FakeTray>());
}

Result<std::shared_ptr<MediaControls>> FakeApp::build_media_controls(MediaControlsOptions options) {
  if (media_refused_) return fail("no media controls on this desktop");
  if (media_) return fail("the media controls exist");
  media_ = std::make_shared<FakeMedia>();
  media_->options = std::move(options);
  media_->is_watched = !media_unwatched_;
  return std::shared_ptr<MediaControls>(media_);
}

std::vector<Monitor> FakeApp::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

void FakeApp::set_monitors(std::vector<Monitor> m) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(m);
}

namespace {
struct FakeMenu : NativeMenu {
  std::map<std::string, std::shared_ptr<FakeMenuItem>, std::less<>> items;
  std::shared_ptr<MenuItem> item(std::string_view id) const override {
    auto it = items.find(id);
    return it == items.end() ? nullptr : it->second;
  }
};
}  // namespace

std::unique_ptr<NativeMenu> FakeApp::new_menu(const std::vector<MenuEntry>& entries,
                                              std::function<void(const std::string&)> on_click) {
  SHELL_ASSERT_LOOP(*this);
  auto menu = std::make_unique<FakeMenu>();
  for (auto& e : entries)
    if (e.kind != MenuEntry::Kind::separator) menu->items[e.id] = std::make_shared<FakeMenuItem>(e);
  menu_click = std::move(on_click);
  return menu;
}

std::shared_ptr<FakeMenuItem> FakeApp::fake_menu_item(std::string_view id) {
  return std::static_pointer_cast<FakeMenuItem>(menu_item(id));
}

bool FakeApp::spawn(std::function<void()> fn) {
  // Counted until the task is gone, whether it ran or was dropped unstarted.
  struct Counted {
    std::shared_ptr<std::atomic<int>> n;
    explicit Counted(std::shared_ptr<std::atomic<int>> count) : n(std::move(count)) { ++*n; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { --*n; }
  };
  // The count rises before the task is handed over, so settle() cannot miss it. It is held by
  // shared pointer because std::function may copy the callable, and it must fall once, when the
  // last copy goes.
  return AppCore::spawn([fn = std::move(fn), counted = std::make_shared<Counted>(active_)] { fn(); });
}

Status FakeApp::start_thread(std::function<void()> fn) {
  // A budget of starts: with 2 left, two calls go through and the third fails.
  if (threads_left_-- <= 0) return fail("fake: no thread could start");
  return AppCore::start_thread(std::move(fn));
}

std::string FakeApp::start_error() const { return failure(); }

std::optional<int> FakeApp::exit_code() const { return exit_status(); }

Status FakeApp::open_url(std::string_view url) {
  if (fail_open_) return fail("no default browser");
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

Result<bool> FakeApp::autostart_enabled() {
  if (fail_autostart_question_) return fail("the desktop cannot say");
  return autostart_.load();
}

Status FakeApp::set_autostart(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    autostart_requests_.push_back(enabled);
  }
  // The request is already recorded at this point, so a refused one still appears in
  // autostart_requests(); open_url() by contrast records only what it accepts.
  if (fail_autostart_request_) return fail("the desktop refused");
  autostart_ = enabled;
  return {};
}

std::vector<bool> FakeApp::autostart_requests() const {
  std::lock_guard lock(mutex_);
  return autostart_requests_;
}

std::vector<std::string> FakeApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

Status FakeApp::start() {
  SHELL_ASSERT_LOOP(*this);
  begin();
  return run_setup();
}

void FakeApp::run_pending() {
  SHELL_ASSERT_LOOP(*this);
  drain_loop();
}

void FakeApp::settle() {
  // Spawned tasks may wait on the loop (dispatch_wait), so serve it while they run.
  for (;;) {
    run_pending();
    // The loop is checked after the count because a task may post work just before it ends; that
    // work needs another turn. A task blocked on a held answer keeps settle() from returning.
    if (*active_ == 0) {
      if (loop_idle()) return;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The command's reply arrives through on_reply; the returned string is empty on success and only
// tells that the message was accepted.
Result<std::string> FakeApp::post_message(const std::string& window, const MessageSource& source,
                                          std::string_view text, std::function<void(std::string)> on_reply) {
  auto w = fake_window(window);
  if (!w) return fail("no window labelled " + window);
  auto received = w->page_bridge().receive(*this, bridge(), window, source, text, std::move(on_reply));
  if (!received) return fail(received.error().message);
  return std::string();
}

CommandResult FakeApp::invoke(const std::string& window, const std::string& page_url, const std::string& command,
                              std::string args) {
  // A window the test never made stands for one of the program's own.
  if (!fake_window(window)) {
    // Such a window goes straight into the table instead of through create_window().
    WindowOptions o;
    o.label = window;
    o.url = page_url;
    (void)windows().add(window, std::make_shared<FakeWindow>(*this, std::move(o)));
  }
  auto url = parse_url(page_url);
  // Static, so ids keep rising from one FakeApp to the next in the same test process.
  static std::uint64_t next_id = 1;
  const std::uint64_t id = next_id++;
  std::optional<std::string> reply;
  auto posted = post_message(window, MessageSource{page_url, true},
                             encode_bridge_call(id, command, args, url ? url->origin() : ""),
                             [&reply](std::string text) { reply = std::move(text); });
  if (!posted) return Unexpected<CommandError>{{CommandError::Kind::failed, posted.error().message}};
  // The callback writes to a local variable by reference, so this must not return before the reply
  // is in. settle() may come back without one when the answer comes from a thread it does not
  // count.
  while (!reply) {
    settle();
    if (!reply) std::this_thread::yield();
  }
  // Back from the reply text, as the page reads it.
  auto answer = decode_bridge_reply(*reply);
  // The id must match the one sent, so a reply meant for another call is turned into a failure.
  if (!answer || answer->id != id) return Unexpected<CommandError>{{CommandError::Kind::failed, "bad reply"}};
  return std::move(answer->result);
}

}  // namespace shell::testing
