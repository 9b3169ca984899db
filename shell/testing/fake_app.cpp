#include "fake_app.hpp"

#include <condition_variable>

#include "../src/common/bridge_core.hpp"
#include "shell/assert.hpp"

namespace shell::testing {

Result<bool> FakeWindow::is_minimized() {
  if (failing_ || closed_) return fail("is_minimized failed");
  return minimized_.load();
}

Result<bool> FakeWindow::is_visible() {
  if (failing_ || closed_) return fail("is_visible failed");
  return visible_.load();
}

Status FakeWindow::eval(std::string script) {
  std::lock_guard lock(mutex_);
  if (failing_ || closed_) return fail("eval failed");
  evals_.push_back(std::move(script));
  return {};
}

Result<std::string> FakeWindow::url() {
  std::lock_guard lock(mutex_);
  if (failing_ || closed_) return fail("url failed");
  return url_;
}

Status FakeWindow::with_webview(std::function<void(void*)> step) {
  if (failing_ || closed_) return fail("with_webview failed");
  ++webview_steps_;
  step(nullptr);
  return {};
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

FakeApp::FakeApp(ShellSpec plan) : spec_(std::move(plan)), loop_thread_(std::this_thread::get_id()) {
  bridge_ = std::make_unique<BridgeCore>(spec_.commands, GrantTable(spec_.grants, "lumora://" + spec_.app_pages_host));
}

FakeApp::~FakeApp() { shutdown(); }

void FakeApp::shutdown() {
  owner_.shutdown();
  loop_ended_ = true;
}

std::string FakeApp::builtin_url(std::string_view page) const {
  return "lumora://" + spec_.app_pages_host + "/" + std::string(page);
}

std::shared_ptr<Window> FakeApp::window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> FakeApp::create_window(WindowOptions options) {
  LUMORA_ASSERT_LOOP(*this);
  if (!on_loop_thread()) return fail("create_window called off the event loop");
  if (fail_create_) return fail("the platform refused the window");
  std::lock_guard lock(mutex_);
  if (windows_.count(options.label)) return fail("a window labelled " + options.label + " exists");
  if (options.url.find(':') == std::string::npos) options.url = builtin_url(options.url);
  auto w = std::make_shared<FakeWindow>(std::move(options));
  w->set_visible(w->options().visible);
  windows_.emplace(w->label(), w);
  return std::shared_ptr<Window>(w);
}

Status FakeApp::create_menu(std::vector<MenuEntry> entries, std::function<void(const std::string&)> on_click) {
  LUMORA_ASSERT_LOOP(*this);
  if (!on_loop_thread()) return fail("create_menu called off the event loop");
  std::lock_guard lock(mutex_);
  for (auto& e : entries)
    if (e.kind != MenuEntry::Kind::separator) menu_items_[e.id] = std::make_shared<FakeMenuItem>(e);
  menu_click = std::move(on_click);
  return {};
}

std::shared_ptr<MenuItem> FakeApp::menu_item(std::string_view id) { return fake_menu_item(id); }

std::shared_ptr<FakeMenuItem> FakeApp::fake_menu_item(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = menu_items_.find(id);
  return it == menu_items_.end() ? nullptr : it->second;
}

bool FakeApp::dispatch(std::function<void()> fn) {
  if (loop_ended_) return false;
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(fn));
  return true;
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
  return owner_.post([fn = std::move(fn), counted = std::make_shared<Counted>(active_)] { fn(); });
}

Status FakeApp::start_thread(std::function<void()> fn) {
  if (threads_left_-- <= 0) return fail("fake: no thread could start");
  return owner_.start_thread(std::move(fn));
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

Status FakeApp::open_url(std::string_view url) {
  if (fail_open_) return fail("no default browser");
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

std::vector<std::string> FakeApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

Status FakeApp::start() {
  LUMORA_ASSERT_LOOP(*this);
  return spec_.setup ? spec_.setup(*this) : Status{};
}

void FakeApp::run_pending() {
  LUMORA_ASSERT_LOOP(*this);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void FakeApp::settle() {
  // Spawned tasks may wait on the loop (dispatch_wait), so serve it while they run.
  for (;;) {
    run_pending();
    if (*active_ == 0) {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

CommandResult FakeApp::invoke(const std::string& window, const std::string& page_url, const std::string& command,
                              std::string args) {
  std::optional<CommandResult> answer;
  bridge_->call(*this, Caller{window, page_url}, command, std::move(args),
                [&answer](CommandResult r) { answer = std::move(r); });
  while (!answer) {
    settle();
    if (!answer) std::this_thread::yield();
  }
  return std::move(*answer);
}

}  // namespace shell::testing
