// Window and monitor geometry. One unit throughout: logical pixels (device-
// independent); a monitor's scale factor says how many physical pixels one
// logical pixel covers there. Positions are on the virtual desktop, whose
// origin is the primary monitor's top-left corner; other monitors may lie at
// negative positions.
#pragma once

#include <optional>
#include <string>

namespace shell {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point position;
  Size size;
  bool operator==(const Rect&) const = default;
  // True when `p` lies inside (right and bottom edges excluded).
  bool contains(Point p) const {
    return p.x >= position.x && p.y >= position.y && p.x < position.x + size.width &&
           p.y < position.y + size.height;
  }
};

struct Monitor {
  std::string name;    // the system's name for it, when it has one
  Rect bounds;         // the whole monitor
  Rect work_area;      // without panels, docks and the taskbar
  double scale_factor = 1.0;
  bool primary = false;
};

// Everything the shell knows about one window's place and state.
struct WindowGeometry {
  Point position;          // outer top-left corner, frame included
  Size inner_size;         // the webview's area, without frame and title bar
  Size outer_size;         // frame included
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool visible = false;
  double scale_factor = 1.0;  // of the monitor holding most of the window
  // The window in its normal state (neither maximized, minimized nor full
  // screen): outer position and inner size, the place it returns to when
  // restored. Empty when the backend has not seen it in that state.
  std::optional<Rect> restored;
};

}  // namespace shell
