#include "navigation.hpp"

#include "lumora/config.hpp"
#include "shell/assert.hpp"
#include "update.hpp"

namespace lumora {

bool allow_navigation(shell::App& app, const shell::Url& url) {
  LUMORA_ASSERT_LOOP(app);
  static const shell::Url service = *shell::parse_url(config::service_origin);

  // The command address: any scheme, port, query or fragment.
  if (url.has_host && url.host == service.host && url.path == "/__app/update") {
    update_action(app);
    return false;
  }
  if (url.scheme != "http" && url.scheme != "https") return true;
  if (shell::host_is_or_under(url.host, service.host) || url.host == config::app_pages_host ||
      url.host == "localhost")
    return true;
  // The opener's failure changes nothing: the window stays either way.
  (void)app.open_url(url.text);
  return false;
}

}  // namespace lumora
