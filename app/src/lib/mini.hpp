// The mini player: a small always-on-top window showing the built-in page
// "mini.html". It exists only while open: closing destroys it.
#pragma once

#include <optional>
#include <vector>

#include "shell/app.hpp"

namespace lumora {

// A monitor's work area in physical pixels and its scale factor.
struct PhysicalArea {
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// The mini player's top-left corner: 20 units inside the bottom-right corner
// of the work area, pinned to its left or top edge when the area is too
// small. Logical units, unrounded.
LogicalPosition mini_corner(const PhysicalArea& work_area);

// The primary monitor's work area (the monitor holding the screen origin; its
// whole rectangle when no work area is known), or none.
std::optional<PhysicalArea> primary_work_area(const std::vector<shell::Monitor>& monitors);

shell::WindowOptions mini_window_options(shell::App& app);

// Any thread. Shows, restores and focuses the open mini player, or makes it.
// Failures are dropped: the next request tries again.
void open_mini_player(shell::App& app);
// Any thread. Closes the mini player if it is open.
void close_mini_player(shell::App& app);

}  // namespace lumora
