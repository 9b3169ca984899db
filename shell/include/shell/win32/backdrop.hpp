// The material behind a window that asks for a backdrop, and how it is
// chosen for the running system. Windows files only.
#pragma once

#include <functional>

namespace shell::win32 {

enum class Backdrop {
  system,  // the documented system backdrop (DWMWA_SYSTEMBACKDROP_TYPE) over a glass client area
  accent,  // the accent policy's blur behind the window, tinted
  tint,    // no composition or nothing accepted: the tint, painted opaque
};

// user32's accent states (SetWindowCompositionAttribute, not in the SDK). The
// acrylic one is never asked for: the window lags behind the pointer when moved.
inline constexpr int accent_enable_blurbehind = 3;
inline constexpr int accent_enable_acrylicblurbehind = 4;

// What the choice asks of the system, each answering whether it was accepted.
struct BackdropRequests {
  std::function<bool()> system_backdrop;
  std::function<bool(int accent_state)> accent;
};

// The material for a composing system with this build number (RtlGetVersion's
// dwBuildNumber), asking in turn until one is accepted.
Backdrop choose_backdrop(unsigned long build, const BackdropRequests& ask);

}  // namespace shell::win32
