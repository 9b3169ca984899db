#include "mini.hpp"

#include <algorithm>
#include <cmath>

#include "labels.hpp"
#include "lifecycle.hpp"
#include "lumora/config.hpp"

namespace lumora {
namespace {

constexpr double width = 380, height = 116, inset = 20;

void open_on_loop(shell::App& app) {
  if (auto window = app.window(mini_label)) {
    bring_forward(app, *window);
    return;
  }
  // A failure leaves no window; a second request while one is being made is
  // refused by the label and dropped.
  (void)app.create_window(mini_window_options(app));
}

}  // namespace

LogicalPosition mini_corner(const PhysicalArea& a) {
  const double s = a.scale > 0 ? a.scale : 1.0;
  return {a.x / s + std::max(a.width / s - width - inset, 0.0), a.y / s + std::max(a.height / s - height - inset, 0.0)};
}

std::optional<PhysicalArea> primary_work_area(const std::vector<shell::Monitor>& monitors) {
  auto primary = std::find_if(monitors.begin(), monitors.end(),
                              [](const shell::Monitor& m) { return m.bounds.contains({0, 0}); });
  if (primary == monitors.end()) return std::nullopt;
  const double s = primary->scale_factor > 0 ? primary->scale_factor : 1.0;
  const auto& r = primary->work_area.size.width > 0 && primary->work_area.size.height > 0 ? primary->work_area
                                                                                          : primary->bounds;
  return PhysicalArea{r.position.x * s, r.position.y * s, r.size.width * s, r.size.height * s, s};
}

shell::WindowOptions mini_window_options(shell::App& app) {
  shell::WindowOptions o;
  o.label = mini_label;
  o.url = "mini.html";
  o.title = std::string(config::product_name) + " \u00b7 mini player";
  o.inner_size = {static_cast<int>(width), static_cast<int>(height)};
  if (auto area = primary_work_area(app.monitors())) {
    // The shell places windows on whole logical pixels.
    const auto corner = mini_corner(*area);
    o.position = shell::Point{static_cast<int>(std::lround(corner.x)), static_cast<int>(std::lround(corner.y))};
  }
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  o.decorations = false;
  o.shadow = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.transparent = true;
  o.background = {0, 0, 0, 0};
  o.backdrop = shell::Rgba{18, 14, 24, 120};
  o.visible = true;
  o.focused = true;
  // The page has no links: it stays on the program's own pages.
  o.on_navigation = [&app](const shell::NavigationRequest& request) {
    return request.url.origin() == app.pages_origin();
  };
  return o;
}

void open_mini_player(shell::App& app) {
  if (app.on_loop_thread()) open_on_loop(app);
  // Windows are made on the event loop.
  else (void)app.dispatch([&app] { open_on_loop(app); });
}

void close_mini_player(shell::App& app) {
  if (auto window = app.window(mini_label)) (void)window->close();
}

}  // namespace lumora
