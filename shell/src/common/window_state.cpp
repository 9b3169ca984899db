#include "window_state.hpp"

#include <cstdint>
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "shell/json.hpp"

namespace shell {
namespace {

// Sizes and places beyond any desktop: such an entry was not written by us.
constexpr std::int64_t max_size = 100000;
constexpr std::int64_t max_coordinate = 1000000;
// A state file is a few hundred bytes a window.
constexpr std::size_t max_file_size = 1 << 20;

using Plain = nlohmann::json;

std::optional<std::int64_t> integer(const Plain& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> boolean(const Plain& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<SavedWindow> read_entry(const Plain& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto width = integer(entry, "width"), height = integer(entry, "height");
  const auto x = integer(entry, "x"), y = integer(entry, "y");
  const auto prev_x = integer(entry, "prev_x"), prev_y = integer(entry, "prev_y");
  const auto maximized = boolean(entry, "maximized"), visible = boolean(entry, "visible");
  const auto decorated = boolean(entry, "decorated"), fullscreen = boolean(entry, "fullscreen");
  if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible || !decorated || !fullscreen)
    return std::nullopt;
  for (auto size : {*width, *height})
    if (size < 0 || size > max_size) return std::nullopt;
  for (auto c : {*x, *y, *prev_x, *prev_y})
    if (c < -max_coordinate || c > max_coordinate) return std::nullopt;
  SavedWindow out;
  out.width = static_cast<std::uint32_t>(*width);
  out.height = static_cast<std::uint32_t>(*height);
  out.x = static_cast<std::int32_t>(*x);
  out.y = static_cast<std::int32_t>(*y);
  out.prev_x = static_cast<std::int32_t>(*prev_x);
  out.prev_y = static_cast<std::int32_t>(*prev_y);
  out.maximized = *maximized;
  out.visible = *visible;
  out.decorated = *decorated;
  out.fullscreen = *fullscreen;
  // A window of no size is only ever the all-default record.
  if ((out.width == 0 || out.height == 0) && !out.is_default()) return std::nullopt;
  return out;
}

// How much of a window's top edge, where it is taken to move it, must lie
// inside one monitor's work area for its saved place to be used.
constexpr std::int64_t grip = 48;

// Is a grip of the top edge of the rectangle at (left, top) inside a work
// area? 64-bit: saved values are outside input.
bool top_edge_reachable(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height,
                        const std::vector<Monitor>& monitors) {
  const std::int64_t need_width = std::min(grip, std::max<std::int64_t>(width, 1));
  const std::int64_t need_height = std::min(grip, std::max<std::int64_t>(height, 1));
  for (const auto& m : monitors) {
    const Rect& a = m.work_area;
    const std::int64_t area_left = a.position.x, area_top = a.position.y;
    const std::int64_t area_right = area_left + a.size.width, area_bottom = area_top + a.size.height;
    if (top < area_top || top + need_height > area_bottom) continue;
    if (std::min(left + width, area_right) - std::max(left, area_left) >= need_width) return true;
  }
  return false;
}

std::int32_t clamp32(int v) { return static_cast<std::int32_t>(v); }
std::uint32_t size32(int v) { return v > 0 ? static_cast<std::uint32_t>(v) : 0u; }

// The entry a window's present state makes. `before` supplies what the
// window cannot say (where a window maximized since before it was made
// stood). Empty when the window cannot say enough.
std::optional<SavedWindow> entry_from(const WindowGeometry& g, const SavedWindow* before) {
  SavedWindow s;
  s.maximized = g.maximized;
  s.visible = g.visible;
  s.decorated = g.decorations;
  s.fullscreen = g.fullscreen;
  // Minimized or full screen, the window's rectangle is not its own place
  // (off screen, or the whole monitor): keep the one it returns to.
  Rect place{g.position, g.inner_size};
  if ((g.minimized || g.fullscreen) && g.restored && !g.maximized) place = *g.restored;
  s.x = clamp32(place.position.x);
  s.y = clamp32(place.position.y);
  s.width = size32(place.size.width);
  s.height = size32(place.size.height);
  if (s.width == 0 || s.height == 0) return std::nullopt;
  if (g.restored) {
    s.prev_x = clamp32(g.restored->position.x);
    s.prev_y = clamp32(g.restored->position.y);
  } else if (g.maximized && before) {
    s.prev_x = before->prev_x;
    s.prev_y = before->prev_y;
  } else {
    s.prev_x = s.x;
    s.prev_y = s.y;
  }
  return s;
}

}  // namespace

WindowStateTable parse_window_state(std::string_view text) {
  WindowStateTable table;
  const Plain root = Plain::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return table;
  for (const auto& [label, entry] : root.items())
    if (auto saved = read_entry(entry)) table.emplace(label, *saved);
  return table;
}

std::string format_window_state(const WindowStateTable& table) {
  Json root = Json::object();
  for (const auto& [label, s] : table) {
    Json entry = Json::object();
    entry["width"] = s.width;
    entry["height"] = s.height;
    entry["x"] = s.x;
    entry["y"] = s.y;
    entry["prev_x"] = s.prev_x;
    entry["prev_y"] = s.prev_y;
    entry["maximized"] = s.maximized;
    entry["visible"] = s.visible;
    entry["decorated"] = s.decorated;
    entry["fullscreen"] = s.fullscreen;
    root[label] = std::move(entry);
  }
  return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

WindowStateTable load_window_state(const std::string& path) {
  auto text = read_small_file(path, max_file_size);
  if (!text) return {};
  return parse_window_state(*text);
}

Status restore_window(Window& window, const std::vector<Monitor>& monitors, WindowStateTable& table) {
  auto it = table.find(window.label());
  if (it == table.end() || it->second.is_default()) {
    auto g = window.geometry();
    if (!g) return fail(g.error().message);
    if (auto entry = entry_from(*g, nullptr)) table.insert_or_assign(window.label(), *entry);
    if (auto s = window.show(); !s) return s;
    return window.focus();
  }
  const SavedWindow s = it->second;
  if (auto r = window.set_decorations(s.decorated); !r) return r;
  // The place that will be applied: a maximized window's is where it stood
  // before. Out of reach, the system places the window.
  const Point to = s.maximized ? Point{s.prev_x, s.prev_y} : Point{s.x, s.y};
  if (top_edge_reachable(to.x, to.y, s.width, s.height, monitors))
    if (auto r = window.set_position(to); !r) return r;
  if (auto r = window.set_inner_size({static_cast<int>(s.width), static_cast<int>(s.height)}); !r) return r;
  if (s.maximized)
    if (auto r = window.set_maximized(true); !r) return r;
  if (auto r = window.set_fullscreen(s.fullscreen); !r) return r;
  if (s.visible) {
    if (auto r = window.show(); !r) return r;
    if (auto r = window.focus(); !r) return r;
  }
  return {};
}

void capture_window(Window& window, WindowStateTable& table) {
  auto g = window.geometry();
  if (!g) return;
  auto it = table.find(window.label());
  if (auto entry = entry_from(*g, it == table.end() ? nullptr : &it->second))
    table.insert_or_assign(window.label(), *entry);
}

WindowStateKeeper::WindowStateKeeper(std::string path) : path_(std::move(path)) {
  if (!path_.empty()) table_ = load_window_state(path_);
}

void WindowStateKeeper::restore(App& app, Window& window) { (void)restore_window(window, app.monitors(), table_); }

Status WindowStateKeeper::save(const std::vector<std::shared_ptr<Window>>& open_windows) {
  if (saved_) return {};
  saved_ = true;
  for (const auto& w : open_windows)
    if (w) capture_window(*w, table_);
  if (path_.empty()) return {};
  return write_file_atomically(path_, format_window_state(table_));
}

std::unique_ptr<WindowStateKeeper> make_window_state_keeper(const ShellSpec& plan, bool platform_default) {
  if (!plan.remember_windows) return nullptr;
  std::string path = plan.window_state_path;
  if (path.empty() && platform_default) path = window_state_file(plan.identity.identifier);
  return std::make_unique<WindowStateKeeper>(std::move(path));
}

}  // namespace shell
