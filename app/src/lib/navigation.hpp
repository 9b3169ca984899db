// Where the main window may go.
#pragma once

#include <string_view>

#include "shell/app.hpp"
#include "shell/url.hpp"

namespace lumora {

// What becomes of one top-level navigation of the main window.
enum class NavigationVerdict {
  load,     // the window goes there
  update,   // the command address: the update action runs, the window stays
  browser,  // an outside address: the default browser opens it, the window stays
};

// The rule, in order: the service's command address (any scheme, port, query
// or fragment); anything not http(s) loads; the service's host and its
// subdomains, the built-in pages' host and localhost load; the rest goes to
// the browser.
NavigationVerdict navigation_verdict(const shell::Url& url);

// True when `host` is the service's host or one of its subdomains.
bool is_service_host(std::string_view host);

// Event-loop thread. Carries out the verdict for `url`: true lets it load.
bool allow_navigation(shell::App& app, const shell::Url& url);

}  // namespace lumora
