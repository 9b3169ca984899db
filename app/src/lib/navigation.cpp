#include "navigation.hpp"

#include "lumora/config.hpp"
#include "shell/assert.hpp"
#include "update.hpp"

namespace lumora {
namespace {

const shell::Url& service() {
  static const shell::Url url = *shell::parse_url(config::service_origin);
  return url;
}

}  // namespace

bool is_service_host(std::string_view host) { return shell::host_is_or_under(host, service().host); }

NavigationVerdict navigation_verdict(const shell::Url& url) {
  if (url.has_host && url.host == service().host && url.path == "/__app/update") return NavigationVerdict::update;
  if (url.scheme != "http" && url.scheme != "https") return NavigationVerdict::load;
  if (is_service_host(url.host) || url.host == config::app_pages_host || url.host == "localhost")
    return NavigationVerdict::load;
  return NavigationVerdict::browser;
}

bool allow_navigation(shell::App& app, const shell::Url& url) {
  SHELL_ASSERT_LOOP(app);
  switch (navigation_verdict(url)) {
    case NavigationVerdict::load:
      return true;
    case NavigationVerdict::update:
      update_action(app);
      return false;
    case NavigationVerdict::browser:
      // The opener's failure changes nothing: the window stays either way.
      (void)app.open_url(url.text);
      return false;
  }
  return false;
}

}  // namespace lumora
