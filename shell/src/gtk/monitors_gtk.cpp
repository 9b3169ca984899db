// Monitors with their work areas and scale factors, in GDK's logical pixels.
#include <algorithm>

#include "backend.hpp"

namespace shell::gtk {

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle bounds{}, work{};
    gdk_monitor_get_geometry(m, &bounds);
    gdk_monitor_get_workarea(m, &work);
    const char* model = gdk_monitor_get_model(m);
    out.push_back(Monitor{model ? model : "",
                          Rect{{bounds.x, bounds.y}, {bounds.width, bounds.height}},
                          Rect{{work.x, work.y}, {work.width, work.height}},
                          static_cast<double>(gdk_monitor_get_scale_factor(m)),
                          gdk_monitor_is_primary(m) != FALSE});
  }
  // X servers without RandR primaries (Xvfb) name none: the first one is.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; }))
    out.front().primary = true;
  return out;
}

}  // namespace shell::gtk
