// Menus for the tray: items, check items and separators.
#pragma once

#include <string>

#include "shell/result.hpp"

namespace shell {

struct MenuEntry {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool checked = false;
  bool enabled = true;
};

// A handle to one built menu item. Any thread: changes are carried to the event loop.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_text(std::string text) = 0;
  virtual Status set_checked(bool checked) = 0;
};

}  // namespace shell
