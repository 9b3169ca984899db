// Opening an address in the user's default browser or mail client, through
// GIO's handlers for its scheme.
#include "backend.hpp"

namespace shell::gtk {

Status open_with_default_handler(const std::string& url) {
  // What Lumora sets for its own engine stays out of the programs it starts.
  auto launch = Ref<GAppLaunchContext>::adopt(g_app_launch_context_new());
  for (const char* name : engine_environment_set()) g_app_launch_context_unsetenv(launch.get(), name);
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), launch.get(), &raw)) {
    ErrorPtr error(raw);
    return fail(error ? error.get()->message : "no application opens " + url);
  }
  return {};
}

}  // namespace shell::gtk
