// Monitors with their work areas and scale factors, in logical pixels: each
// monitor's physical rectangle divided by its own scale.
#include <cmath>

#include "backend.hpp"
#include <shellscalingapi.h>
#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

double monitor_scale(HMONITOR monitor) {
  UINT x = USER_DEFAULT_SCREEN_DPI, y = USER_DEFAULT_SCREEN_DPI;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) || x == 0) return 1.0;
  return static_cast<double>(x) / USER_DEFAULT_SCREEN_DPI;
}

Rect logical(const RECT& r, double scale) {
  auto l = [scale](LONG v) { return static_cast<int>(std::lround(v / scale)); };
  return Rect{{l(r.left), l(r.top)}, {l(r.right - r.left), l(r.bottom - r.top)}};
}

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<Monitor>*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  const double scale = monitor_scale(monitor);
  out->push_back(Monitor{narrow(info.szDevice), logical(info.rcMonitor, scale), logical(info.rcWork, scale), scale,
                         (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
  return TRUE;
}

}  // namespace

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  EnumDisplayMonitors(nullptr, nullptr, &add_monitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

double scale_for_window(HWND hwnd) {
  const UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
  return dpi ? static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI : 1.0;
}

}  // namespace shell::win32
