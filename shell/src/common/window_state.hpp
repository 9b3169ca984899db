// The window-state facility: every window's size, place and look, kept in one
// JSON file between runs. The rules live here once; the backends and the fake
// only call WindowStateKeeper at the three moments (start, window made, end).
//
// Units are the seam's logical pixels: width and height are the inner size
// (what Window::set_inner_size takes), x and y the outer position (what
// Window::set_position takes), the same on every platform.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace shell {

// One window's saved state, the file's ten members in the file's order.
struct SavedWindow {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // where the window stood before it was last maximized
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const SavedWindow&) const = default;
  // The record of a window the facility knows nothing about: it is not applied.
  bool is_default() const { return *this == SavedWindow{}; }
};

// Saved windows by label.
using WindowStateTable = std::map<std::string, SavedWindow, std::less<>>;

// Text that is not a JSON object gives an empty table; an entry that is not
// sound (a member missing or of the wrong type, a number out of its range, a
// size of 0 outside the all-default record, sizes or places beyond any
// screen) is left out and the others kept.
WindowStateTable parse_window_state(std::string_view text);
// Pretty JSON: one member a line, two spaces a level, "key": value.
std::string format_window_state(const WindowStateTable& table);

// The file: a missing, unreadable or oversized one reads as an empty table.
WindowStateTable load_window_state(const std::string& path);

// How the bytes reach the temporary file. `write` is the platform's own
// (it may write fewer bytes than asked); a hook stands between them to play a
// full disk or a crash in tests.
using RawWrite = std::function<Result<std::size_t>(std::string_view chunk)>;
using WriteHook = std::function<Result<std::size_t>(std::string_view chunk, const RawWrite& write)>;

// Replaces `path` with `content` so that a crash or a failure at any point
// leaves either the old file or the new one, never a part: the content goes
// to a temporary file in the same folder, is flushed to disk, and is then
// renamed over the old file. Makes the folder (private to the user) when
// missing.
Status write_file_atomically(const std::string& path, std::string_view content, const WriteHook& hook = {});

// Applies `table`'s entry for `window` (or records the window's present state
// when there is none): decorations, position (only when a 48 x 48 px part of
// the top edge of the rectangle to apply, a maximized window's earlier place,
// lies inside the work area of one of `monitors`), size, maximized, full
// screen, visible.
// The first step that fails ends it, and its error is returned; it never hides
// a window. Event-loop thread.
Status restore_window(Window& window, const std::vector<Monitor>& monitors, WindowStateTable& table);

// Brings `table`'s entry for `window` up to date from the window as it is now.
// A window that cannot say keeps its entry as it was. Event-loop thread.
void capture_window(Window& window, WindowStateTable& table);

// The facility as a shell runs it: read at start, applied to every window as
// it is made, captured from every open window and written once at the end.
// Event-loop thread (the constructor: before the loop starts).
class WindowStateKeeper {
 public:
  // Reads `path` now; an empty path keeps the table in memory only.
  explicit WindowStateKeeper(std::string path);

  // Right after a window is made. Failures are not reported.
  void restore(App& app, Window& window);
  // A window about to close: its entry keeps its last place for the next time
  // a window with its label is made.
  void capture(Window& window) { capture_window(window, table_); }
  // As the loop ends: capture every open window, then write the file (a
  // failure is ignored; the program ends anyway). Only the first call writes.
  Status save(const std::vector<std::shared_ptr<Window>>& open_windows);

  const std::string& path() const { return path_; }
  WindowStateTable& table() { return table_; }

 private:
  std::string path_;
  WindowStateTable table_;
  bool saved_ = false;
};

// The keeper a shell built from `plan` uses, or null when the plan does not
// remember windows. `platform_default`: use window_state_file() when the plan
// names no file (the fake passes false and keeps the table in memory).
std::unique_ptr<WindowStateKeeper> make_window_state_keeper(const ShellSpec& plan, bool platform_default = true);

// Platform side (posix/ and win32/): the whole file, at most `limit` bytes.
Result<std::string> read_small_file(const std::string& path, std::size_t limit);

}  // namespace shell
