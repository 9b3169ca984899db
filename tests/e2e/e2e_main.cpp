// Lumora as built for the end-to-end tests: the program's own start-up, and,
// when LUMORA_E2E_PROBE is set, a hidden window labelled "mini" on a built-in
// probe page in place of the mini player, so that a test can read what the
// service page reported through mini_state and see which calls the "mini"
// window is refused.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lumora/app_icons.hpp"
#include "lumora/builtin_pages.hpp"
#include "setup.hpp"
#include "shell/image_helper.hpp"

int main(int argc, char** argv) {
  if (auto code = shell::image::helper_main(argc, argv)) return *code;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool minimized = lumora::has_minimized_flag(args);
  auto plan = lumora::make_shell_spec(lumora::builtin_pages(), lumora::app_icons(), minimized);
  plan.setup = [minimized](shell::App& app) -> shell::Status {
    if (auto s = lumora::setup(app, minimized); !s) return s;
    if (!std::getenv("LUMORA_E2E_PROBE")) return {};
    shell::WindowOptions probe;
    probe.label = "mini";
    probe.url = "probe.html";
    probe.title = "probe";
    probe.inner_size = {320, 200};
    probe.visible = false;
    if (auto w = app.create_window(std::move(probe)); !w) return shell::fail(w.error().message);
    return {};
  };
  auto status = shell::run(std::move(plan), argc, argv);
  if (!status) {
    std::fprintf(stderr, "Lumora couldn't start: %s\n", status.error().message.c_str());
    return 1;
  }
  return *status;
}
