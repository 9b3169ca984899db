// The tray icon: image, tooltip, activation and the context menu built with
// App::create_menu.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/result.hpp"

namespace shell {

struct IconImage;

struct TrayOptions {
  std::string tooltip;
  // Event-loop thread: a left click (or the platform's activation) on the icon.
  std::function<void()> on_activate;
};

// Any thread: changes are carried to the event loop.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status set_tooltip(std::string text) = 0;
};

}  // namespace shell
