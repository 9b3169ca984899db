// The application and its event loop: GTK's main loop on the start-up thread.
#include <glib-unix.h>

#include <csignal>

#include "../common/update/updater_service.hpp"
#include "backend.hpp"
#include "icons.hpp"

namespace shell::gtk {

AppGtk::AppGtk(ShellSpec plan)
    : spec_(std::move(plan)),
      pages_origin_(std::string(pages_scheme) + "://" + spec_.app_pages_host),
      bridge_(spec_.commands, GrantTable(spec_.grants, pages_origin_)),
      tasks_(2),
      loop_thread_(std::this_thread::get_id()),
      windows_(spec_.exit_when_last_window_closed),
      window_state_(make_window_state_keeper(spec_)) {}

AppGtk::~AppGtk() = default;

Result<std::shared_ptr<Window>> AppGtk::create_window(WindowOptions options) {
  if (!on_loop_thread()) return fail("create_window must run on the event loop");
  options.url = start_address(options.url);
  auto w = std::make_shared<WindowGtk>(*this, std::move(options));
  if (auto added = windows_.add(w->label(), w); !added) return fail(added.error().message);
  if (auto built = w->build(engine_.context.get()); !built) {
    windows_.remove(w->label());
    return fail(built.error().message);
  }
  if (window_state_) window_state_->restore(*this, *w);
  return std::shared_ptr<Window>(w);
}

Status AppGtk::create_menu(std::vector<MenuEntry> entries, std::function<void(const std::string&)> on_click) {
  if (!on_loop_thread()) return fail("create_menu must run on the event loop");
  menu_ = std::make_unique<MenuGtk>(*this, entries, std::move(on_click));
  return {};
}

std::shared_ptr<MenuItem> AppGtk::menu_item(std::string_view id) {
  // Items are made once on the loop before any other thread asks.
  return menu_ ? menu_->item(id) : nullptr;
}

Result<std::shared_ptr<Tray>> AppGtk::create_tray(TrayOptions options) {
  if (!on_loop_thread()) return fail("create_tray must run on the event loop");
  return make_tray(*this, std::move(options), menu_.get());
}

std::vector<Monitor> AppGtk::monitors() {
  if (on_loop_thread()) return list_monitors();
  std::vector<Monitor> out;
  (void)dispatch_wait([&out] { out = list_monitors(); });
  return out;
}

bool AppGtk::dispatch(std::function<void()> fn) {
  return loop_queue_.post(std::move(fn), [this] {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          static_cast<AppGtk*>(data)->loop_queue_.drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  });
}

void AppGtk::exit(int code) {
  if (on_loop_thread()) quit(code);
  else (void)dispatch([this, code] { quit(code); });
}

Status AppGtk::open_url(std::string_view url) { return open_with_default_handler(std::string(url)); }

void AppGtk::window_event(Window& w, WindowEvent& e) {
  if (spec_.on_window_event) spec_.on_window_event(*this, w, e);
  if (e.kind == WindowEvent::Kind::close_requested && !e.prevent_close && window_state_) window_state_->capture(w);
}

void AppGtk::forget(const std::string& label) {
  if (windows_.remove(label) && !quitting_) (void)dispatch([this] { quit(0); });
}

void AppGtk::exit_with_error(std::string error) {
  auto end = [this, error = std::move(error)] {
    if (quitting_) return;
    setup_error_ = error;
    quit(1);
  };
  if (on_loop_thread()) end();
  else (void)dispatch(std::move(end));
}

void AppGtk::quit(int code) {
  if (quitting_.exchange(true)) return;
  exit_code_ = code;
  gtk_main_quit();
}

Result<int> AppGtk::run() {
  engine_ = make_engine(spec_);
  serve_builtin_pages(engine_.context.get(), spec_);

  // The desktop's way to end a session (and a plain kill) ends Lumora the way
  // its own quit does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    signal_sources_.emplace_back(g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          static_cast<AppGtk*>(data)->quit(0);
          return G_SOURCE_CONTINUE;
        },
        this));

  // Hand-overs go through the loop queue, so setup always runs first.
  if (instance_server_)
    instance_server_->serve([this](instance::Handover h) {
      (void)dispatch([this, h = std::move(h)]() mutable { second_launch(std::move(h)); });
    });

  (void)dispatch([this] {
    if (!spec_.setup) return;
    if (auto s = spec_.setup(*this); !s) {
      setup_error_ = "setup failed: " + s.error().message;
      quit(1);
    }
  });
  gtk_main();
  // A start from now on becomes the next running copy.
  instance_server_.reset();

  if (window_state_) {
    std::vector<std::shared_ptr<Window>> open;
    for (auto& w : windows_.all()) open.push_back(w);
    (void)window_state_->save(open);
  }
  // Stop and join every background thread and task (their waits on the loop
  // give up); nothing posted from now on runs; windows go before the engine.
  tasks_.shutdown();
  loop_queue_.close();
  signal_sources_.clear();
  for (auto& w : windows_.all()) w->destroy();
  // Let the engine see its views go (bounded: a source that re-arms forever
  // must not keep the program alive).
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (!setup_error_.empty()) return fail(setup_error_);
  return exit_code_;
}

}  // namespace shell::gtk

namespace shell {

Result<int> run(ShellSpec plan, int argc, char** argv) {
  // First of all (before GTK takes the startup id from the environment): a
  // later start hands over and ends here.
  std::unique_ptr<gtk::InstanceServer> instance;
  if (plan.on_second_launch) {
    auto claim = gtk::claim_instance(plan.identity.identifier, argc, argv);
    if (claim.end) return 0;
    instance = std::move(claim.server);
  }
  gtk::prepare_engine_environment(plan.engine);
  if (!gtk_init_check(&argc, &argv)) return fail("no display to open windows on");
  gtk::apply_app_identity(plan.identity, plan.icons);
  gtk::AppGtk app(std::move(plan));
  app.instance_server_ = std::move(instance);
  auto host = update::platform_host(app.identity().version,
                                    std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                    [&app] { app.exit(0); });
  host.http.stop = &app.stop_signal();
  app.updater_ = update::make_updater_service(std::move(host));
  return app.run();
}

}  // namespace shell
