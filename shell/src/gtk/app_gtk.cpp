// The application and its event loop: GTK's main loop on the start-up thread.
#include <glib-unix.h>

#include <csignal>

#include "../common/update/updater_service.hpp"
#include "backend.hpp"
#include "icons.hpp"

namespace shell::gtk {

AppGtk::AppGtk(ShellSpec plan) : AppCore(plan, std::string(pages_scheme) + "://" + plan.app_pages_host) {}

AppGtk::~AppGtk() = default;

std::shared_ptr<NativeWindow> AppGtk::new_window(WindowOptions options) {
  return std::make_shared<WindowGtk>(*this, std::move(options));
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

bool AppGtk::wake_loop() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        static_cast<AppGtk*>(data)->drain_loop();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  return true;
}

Status AppGtk::open_url(std::string_view url) { return open_with_default_handler(std::string(url)); }

void AppGtk::after_windows_destroyed() {
  // Let the engine see its views go (bounded: a source that re-arms forever
  // must not keep the program alive).
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

Result<int> AppGtk::run(std::unique_ptr<InstanceEndpoint> instance) {
  engine_ = make_engine(plan());
  serve_builtin_pages(engine_.context.get(), plan());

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

  adopt_instance_endpoint(std::move(instance));
  // Setup is queued first, so hand-overs meet a set-up program.
  (void)dispatch([this] { (void)run_setup(); });
  begin();
  gtk_main();
  return finish();
}

}  // namespace shell::gtk

namespace shell {

Result<int> run(ShellSpec plan, int argc, char** argv) {
  // First of all (before GTK takes the startup id from the environment): a
  // later start hands over and ends here.
  std::unique_ptr<InstanceEndpoint> instance;
  if (plan.on_second_launch) {
    auto claim = gtk::claim_instance(plan.identity.identifier, argc, argv);
    if (claim.end) return 0;
    instance = std::move(claim.endpoint);
  }
  gtk::prepare_engine_environment(plan.engine);
  if (!gtk_init_check(&argc, &argv)) return fail("no display to open windows on");
  gtk::apply_app_identity(plan.identity, plan.icons);
  gtk::AppGtk app(std::move(plan));
  auto host = update::platform_host(app.identity().version,
                                    std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                    [&app] { app.exit(0); });
  host.http.stop = &app.stop_signal();
  app.updater_ = update::make_updater_service(std::move(host));
  return app.run(std::move(instance));
}

}  // namespace shell
