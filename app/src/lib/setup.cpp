#include "setup.hpp"

#include <algorithm>

#include "clock.hpp"
#include "commands.hpp"
#include "lifecycle.hpp"
#include "lumora/config.hpp"
#include "main_window.hpp"
#include "media.hpp"
#include "presence.hpp"
#include "shell/assert.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "update.hpp"
#include "webview_steps.hpp"

namespace lumora {

bool has_minimized_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

shell::ShellSpec make_shell_spec(std::vector<shell::BuiltinPage> pages, std::vector<shell::IconImage> icons,
                                 bool minimized) {
  shell::ShellSpec plan;
  plan.identity = {std::string(config::product_name), std::string(config::version), std::string(config::identifier)};
  plan.app_pages_host = std::string(config::app_pages_host);
  plan.pages = std::move(pages);
  plan.engine = engine_options();
  plan.icons = std::move(icons);
  plan.commands = page_commands();
  plan.grants = page_command_grants();
  plan.setup = [minimized](shell::App& app) { return setup(app, minimized); };
  plan.on_window_event = on_window_event;
  // The program lives in the tray: closing the main window hides it, and a
  // second start shows it.
  plan.exit_when_last_window_closed = false;
  // Every window's size, place and look survive a restart.
  plan.remember_windows = true;
  // Launch at login starts the program hidden, as a tray program starts.
  plan.autostart_args = {"--minimized"};
#ifndef _WIN32
  plan.quit_on_ctrl_q = true;
#endif
  plan.on_second_launch = [](shell::App& app, std::vector<std::string> args, std::string cwd) {
    on_second_launch(app, args, cwd);
  };
  return plan;
}

shell::Status setup(shell::App& app, bool minimized) {
  SHELL_ASSERT_LOOP(app);
  // 1-2: shared state that page commands reach, before any page can call
  // (state.hpp). A test's own, registered before setup, is kept.
  app.manage(std::make_shared<Clock>(system_clock(app.stop_signal())));
  app.manage(std::make_shared<UpdatePeriodSetting>(UpdatePeriodSetting{read_update_period}));
  app.manage(std::make_shared<PendingUpdate>());
  app.manage(std::make_shared<NowPlayingSlot>());
  app.manage(std::make_shared<FailureLog>());
  // The desktop's media controls, before any page can play (the desktop's
  // media keys go to the first player that appears).
  start_media_controls(app);
  // 3: the presence worker, on a thread the shell owns, and the sending end of its channel.
  auto presence = discord::start_presence_worker(app, std::string(config::service_origin), clock_of(app)->now);
  if (!presence) return shell::fail("the presence worker could not start: " + presence.error().message);
  app.manage(std::make_shared<discord::PresenceSender>(std::move(*presence)));
  // 4: the main window.
  auto main = create_main_window(app, minimized);
  if (!main) return shell::fail("the main window could not be created: " + main.error().message);
  // 5: password saving and autofill, not awaited; a failure keeps the defaults.
  enable_autofill(**main);
  // 6-7: the tray menu, and its "update" item for the update manager.
  if (auto menu = create_tray_menu(app); !menu) return menu;
  // 8: the background update check, on a thread the shell owns until the program ends.
  if (auto started = app.start_thread([&app] { periodic_update_loop(app); }); !started)
    return shell::fail("the background update check could not start: " + started.error().message);
  // 9: the tray icon.
  if (auto tray = create_tray_icon(app); !tray) return tray;
  // The media controls' check for a page gone quiet.
  if (auto started = start_media_quiet_check(app); !started)
    return shell::fail("the media controls' check could not start: " + started.error().message);
  return {};
}

}  // namespace lumora
