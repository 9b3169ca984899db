// The application and its event loop: GTK's main loop on the start-up thread.
#include <glib-unix.h>

#include <csignal>

#include "../common/update/updater_service.hpp"
#include "backend.hpp"
#include "icons.hpp"

namespace shell::gtk {

AppGtk::AppGtk(ShellSpec plan) : BackendApp(plan, std::string(pages_scheme) + "://" + plan.app_pages_host) {}

AppGtk::~AppGtk() = default;

Result<std::shared_ptr<Tray>> AppGtk::build_tray(TrayOptions options) {
  return make_tray(*this, std::move(options), menu_as<MenuGtk>());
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

void AppGtk::apply_icons_once() {
  if (icons_applied_) return;
  icons_applied_ = true;
  apply_app_icons(plan().icons);
}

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
  auto claim = claim_if_single(plan, argc, argv, &gtk::claim_instance);
  if (claim.end) return claim.failure.empty() ? Result<int>(0) : fail(claim.failure);
  gtk::prepare_engine_environment(plan.engine);
  if (!gtk_init_check(&argc, &argv)) return fail("no display to open windows on");
  gtk::apply_app_identity(plan.identity);
  gtk::AppGtk app(std::move(plan));
  app.updater_ = update::make_app_updater(app, argc, argv);
  return app.run(std::move(claim.endpoint));
}

}  // namespace shell
