// Where a window goes when nothing says where. Geometry only: the caller
// measures the area and the window in one unit (the Windows backend in
// physical pixels of the primary monitor).
#pragma once

#include <algorithm>

#include "shell/geometry.hpp"

namespace shell {

// The outer top-left corner that centres a window of `size` on `area` (an odd
// leftover pixel goes right and below). A window larger than the area keeps
// its top-left corner in it: the top edge, where a frameless page has its
// drag region and buttons, stays on screen.
inline Point centred_in(const Rect& area, Size size) {
  auto along = [](int start, int room, int length) { return start + std::max(0, (room - length) / 2); };
  return {along(area.position.x, area.size.width, size.width), along(area.position.y, area.size.height, size.height)};
}

}  // namespace shell
