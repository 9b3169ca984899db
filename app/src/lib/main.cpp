// Lumora's entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "lumora/app_icons.hpp"
#include "lumora/builtin_pages.hpp"
#include "setup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool minimized = lumora::has_minimized_flag(args);
  auto status = shell::run(lumora::make_shell_spec(lumora::builtin_pages(), lumora::app_icons(), minimized), argc, argv);
  if (!status) {
    std::fprintf(stderr, "Lumora couldn't start: %s\n", status.error().message.c_str());
    return 1;
  }
  return *status;
}
