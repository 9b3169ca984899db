#include "app_core.hpp"

#include <algorithm>
#include <chrono>

#include "autostart.hpp"

namespace shell {

InstanceClaim claim_instance(const ClaimSteps& steps) {
  using namespace std::chrono_literals;
  constexpr int tries = 40;
  constexpr auto gap = 25ms;
  // A copy that holds the message without answering costs a try up to a
  // second: the tries end here however many are left.
  const auto give_up = std::chrono::steady_clock::now() + 3s;
  auto last = ClaimSteps::Reach::not_there;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      if (std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(gap);
    }
    InstanceClaim first;
    switch (steps.listen(first.endpoint)) {
      case ClaimSteps::Listen::serving:
        return first;
      case ClaimSteps::Listen::impossible:
        return {};
      case ClaimSteps::Listen::taken:
        break;
    }
    switch (last = steps.hand_over()) {
      case ClaimSteps::Reach::handed_over:
        return {true, {}, nullptr};
      case ClaimSteps::Reach::foreign:
        // Not ours to hand to, and not ours to fight over: run alone.
        return {};
      case ClaimSteps::Reach::refused:  // ending: its endpoint goes soon, and this start serves
      case ClaimSteps::Reach::unanswered:
      case ClaimSteps::Reach::not_there:
        break;
    }
  }
  InstanceClaim lost{true, {}, nullptr};
  lost.failure = last == ClaimSteps::Reach::refused ? "another copy is running but ending, and did not take this start"
                 : last == ClaimSteps::Reach::unanswered
                     ? "another copy is running but did not answer this start"
                     : "another copy is running but does not take starts";
  return lost;
}

InstanceClaim claim_if_single(const ShellSpec& plan, int argc, char** argv,
                              InstanceClaim (*claim)(const std::string& identifier, int argc, char** argv)) {
  if (!plan.on_second_launch) return {};
  return claim(plan.identity.identifier, argc, argv);
}

Result<std::string> handover_message(instance::Handover h) {
  if (auto m = instance::encode(h)) return m;
  h.args.clear();
  if (auto m = instance::encode(h)) return m;
  h.cwd.clear();
  return instance::encode(h);
}

AppCore::AppCore(ShellSpec plan, std::string pages_origin, bool platform_state_file)
    : plan_(std::move(plan)),
      pages_origin_(std::move(pages_origin)),
      bridge_(plan_.commands, GrantTable(plan_.grants, pages_origin_)),
      tasks_(2),
      loop_thread_(std::this_thread::get_id()),
      windows_(plan_.exit_when_last_window_closed),
      window_state_(make_window_state_keeper(plan_, platform_state_file)) {}

AppCore::~AppCore() = default;

Result<std::shared_ptr<Window>> AppCore::create_window(WindowOptions options) {
  if (!on_loop_thread()) return fail("create_window must run on the event loop");
  options.url = start_address(options.url);
  auto w = new_window(std::move(options));
  if (auto added = windows_.add(w->label(), w); !added) return fail(added.error().message);
  if (auto built = w->build(); !built) {
    windows_.remove(w->label());
    return fail(built.error().message);
  }
  if (window_state_) window_state_->restore(*this, *w);
  return std::shared_ptr<Window>(w);
}

Status AppCore::create_menu(std::vector<MenuEntry> entries, std::function<void(const std::string&)> on_click) {
  if (!on_loop_thread()) return fail("create_menu must run on the event loop");
  menu_ = new_menu(entries, std::move(on_click));
  return {};
}

Result<std::shared_ptr<Tray>> AppCore::create_tray(TrayOptions options) {
  if (!on_loop_thread()) return fail("create_tray must run on the event loop");
  return build_tray(std::move(options));
}

Result<std::shared_ptr<MediaControls>> AppCore::create_media_controls(MediaControlsOptions options) {
  if (!on_loop_thread()) return fail("create_media_controls must run on the event loop");
  return build_media_controls(std::move(options));
}

Result<std::shared_ptr<MediaControls>> AppCore::build_media_controls(MediaControlsOptions) {
  return fail("this build has no media controls for the desktop");
}

Result<std::unique_ptr<http::Client>> AppCore::new_http_client(const http::Options&) {
  return fail("this build has no HTTP client");
}

Result<FetchAnswer> AppCore::fetch(const FetchRequest& request) {
  if (on_loop_thread()) return fail("fetch blocks: never on the event loop");
  if (!http::transport_allowed(request.url))
    return fail(request.url + ": only https, or plain http on this machine");
  if (stop_signal().stop_requested()) return fail("the program is ending");
  http::Options options;
  options.user_agent = plan_.identity.product_name + "/" + plan_.identity.version;
  // A short transfer: none of its steps may take longer than the whole.
  options.connect_timeout = std::min(options.connect_timeout, request.deadline);
  options.stall_timeout = std::min(options.stall_timeout, request.deadline);
  options.stop = &stop_signal();
  auto client = new_http_client(options);
  if (!client) return fail(client.error().message);
  http::Request get;
  get.url = request.url;
  get.max_body = request.max_body;
  get.deadline = request.deadline;
  get.binary = true;
  auto answer = (*client)->get(get);
  if (!answer) return fail(answer.error().message);
  return FetchAnswer{answer->status, std::move(answer->bytes)};
}

Result<std::vector<unsigned char>> AppCore::image_to_png(const std::vector<unsigned char>&, int) {
  return fail("this build reads no images");
}

std::string AppCore::cache_folder() const {
  if (!profile_persistent()) return {};
  if (!plan_.engine.profile_cache_dir.empty()) return plan_.engine.profile_cache_dir;
  return profile_folders(plan_.identity.identifier).cache;
}

bool AppCore::dispatch(std::function<void()> fn) {
  return loop_queue_.post(std::move(fn), [this] { return wake_loop(); });
}

void AppCore::exit(int code) {
  if (on_loop_thread()) quit(code);
  else (void)dispatch([this, code] { quit(code); });
}

void AppCore::exit_with_error(std::string error) {
  auto end = [this, error = std::move(error)]() mutable { fail_start(std::move(error)); };
  if (on_loop_thread()) end();
  else (void)dispatch(std::move(end));
}

Result<bool> AppCore::autostart_enabled() { return autostart::is_enabled(plan_.identity.identifier); }

Status AppCore::set_autostart(bool enabled) {
  return autostart::set_enabled(plan_.identity.product_name, plan_.identity.identifier, plan_.autostart_args,
                                enabled);
}

void AppCore::window_event(Window& w, WindowEvent& e) {
  if (plan_.on_window_event) plan_.on_window_event(*this, w, e);
  if (e.kind == WindowEvent::Kind::close_requested && !e.prevent_close && window_state_) window_state_->capture(w);
}

void AppCore::forget(const std::string& label) {
  if (windows_.remove(label) && !quitting_) (void)dispatch([this] { quit(0); });
}

void AppCore::second_launch(instance::Handover h) {
  if (ending() || !plan_.on_second_launch) return;
  if (!setup_ran_) {
    held_launches_.push_back(std::move(h));
    return;
  }
  deliver_launch(std::move(h));
}

void AppCore::deliver_launch(instance::Handover h) { plan_.on_second_launch(*this, std::move(h.args), std::move(h.cwd)); }

void AppCore::end_session() {
  save_window_state();
  quit(0);
}

std::optional<int> AppCore::exit_status() const {
  if (!quitting_) return std::nullopt;
  return exit_code_.load();
}

std::string AppCore::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void AppCore::begin() {
  // Hand-overs go through the loop queue, so they meet the program on its
  // loop. Taken only while the program is not ending and its loop takes
  // calls; otherwise the start is told, and tries again.
  if (instance_)
    if (auto served = instance_->serve([this](instance::Handover h) {
          if (quitting_) return false;
          return dispatch([this, h = std::move(h)]() mutable { second_launch(std::move(h)); });
        });
        !served)
      instance_.reset();  // a later start then runs on its own instead of waiting for nobody
}

Status AppCore::run_setup() {
  if (setup_ran_) return fail("setup has run");
  if (ending()) return fail("the program is ending");
  setup_ran_ = true;
  if (plan_.setup)
    if (auto s = plan_.setup(*this); !s) {
      fail_start("setup failed: " + s.error().message);
      return s;
    }
  for (auto& h : std::exchange(held_launches_, {})) second_launch(std::move(h));
  return {};
}

void AppCore::fail_start(std::string error) {
  if (quitting_) return;
  {
    std::lock_guard lock(failure_mutex_);
    failure_ = std::move(error);
  }
  quit(1);
}

void AppCore::quit(int code) {
  if (quitting_.exchange(true)) return;
  exit_code_ = code;
  // Ending starts now: a later start becomes the next running copy instead
  // of handing over to one that will never show it, however long the
  // threads joined below take.
  instance_.reset();
  held_launches_.clear();
  quit_loop();
}

void AppCore::save_window_state() {
  if (!window_state_) return;
  std::vector<std::shared_ptr<Window>> open;
  for (auto& w : windows_.all()) open.push_back(w);
  (void)window_state_->save(open);
}

Result<int> AppCore::finish() {
  if (!finished_) {
    finished_ = true;
    instance_.reset();
    save_window_state();
    // Stop and join every background thread and task (their waits on the
    // loop give up); nothing posted from now on runs; windows go before the
    // engine.
    tasks_.shutdown();
    loop_queue_.close();
    before_windows_destroyed();
    for (auto& w : windows_.all()) w->destroy();
    after_windows_destroyed();
  }
  if (auto f = failure(); !f.empty()) return fail(f);
  return exit_code_.load();
}

}  // namespace shell
