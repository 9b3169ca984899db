// Lumora's entry point.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "shell/win32/text.hpp"
#endif

#include "lumora/app_icons.hpp"
#include "shell/image_helper.hpp"
#include "lumora/builtin_pages.hpp"
#include "setup.hpp"
#include "update.hpp"

namespace {

void report_start_failure(const std::string& message) {
  const std::string text = "Lumora couldn't start: " + message;
  std::fprintf(stderr, "%s\n", text.c_str());
#ifdef _WIN32
  // A GUI program's error output goes nowhere unless it was started from a
  // console: say it where the user sees it.
  if (!GetConsoleWindow() && !AttachConsole(ATTACH_PARENT_PROCESS))
    MessageBoxW(nullptr, shell::widen(text).c_str(), L"Lumora", MB_OK | MB_ICONERROR);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Before anything can load a library by name: only the program's folder
  // and System32 are searched, never the current folder or PATH. (The DLLs
  // in the import table are loaded before this runs; all are Windows' own,
  // found in System32 or known to the system.)
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
  // Started by itself to decode a cover: nothing of the program runs.
  if (auto code = shell::image::helper_main(argc, argv)) return *code;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool minimized = lumora::has_minimized_flag(args);
  auto plan = lumora::make_shell_spec(lumora::builtin_pages(), lumora::app_icons(), minimized);
  // The installed program keeps the record of the installers it started; tests
  // of the program give their own or none.
  plan.setup = [setup = plan.setup, file = shell::started_installer_file(plan.identity.identifier)](shell::App& app) {
    app.manage(std::make_shared<lumora::StartedInstallerFile>(lumora::StartedInstallerFile{file}));
    return setup(app);
  };
  auto status = shell::run(std::move(plan), argc, argv);
  if (!status) {
    report_start_failure(status.error().message);
    return 1;
  }
  return *status;
}
