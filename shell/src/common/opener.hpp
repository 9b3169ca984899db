// What the URL opener takes, and which addresses the webview cannot show
// itself. One list for the backends, the fake and the pages' bridge script.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace shell {

// Schemes the opener hands to the user's default browser or mail client.
inline constexpr std::string_view opener_schemes[] = {"http", "https", "mailto", "tel"};

bool opener_takes(std::string_view scheme);

// Schemes a top-level navigation cannot show in the webview: the address goes
// to the system's handler instead, and the page stays.
bool handled_by_system(std::string_view scheme);

// The opener schemes as a script array literal ("[\"http:\",...]"), for the
// bridge script that watches clicks.
std::string opener_schemes_script();

// A trusted click asked to open `url` outside the program.
Status open_from_click(App& app, std::string_view url);

}  // namespace shell
