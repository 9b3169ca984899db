// The material behind a window that asks for a backdrop: the system's
// acrylic from Windows 11 22H2, a tinted blur before it, the tint painted
// opaque where the desktop composes nothing.
#include <dwmapi.h>

#include "backend.hpp"

namespace shell::win32 {
namespace {

// DWM window attributes and values (dwmapi.h of the Windows 11 SDK; older
// mingw headers lack them).
constexpr DWORD dwmwa_use_immersive_dark_mode = 20;
constexpr DWORD dwmwa_systembackdrop_type = 38;
constexpr int dwmsbt_none = 1;
constexpr int dwmsbt_transientwindow = 3;  // Windows 11's desktop acrylic
// DWM_SYSTEMBACKDROP_TYPE's "Minimum supported client: Windows 11 Build 22621".
constexpr unsigned long system_backdrop_build = 22621;

// user32's composition attribute, exported but not in the SDK: Windows 10
// draws its own acrylic (Start, the action center) through it.
constexpr int wca_accent_policy = 19;
constexpr int accent_flag_tinted = 2;  // draw gradient_color over the blur
struct AccentPolicy {
  int state;
  int flags;
  DWORD gradient_color;  // the tint, 0xAABBGGRR
  int animation_id;
};
struct WindowCompositionAttribData {
  int attribute;
  void* data;
  SIZE_T size;
};
using SetWindowCompositionAttribute = BOOL(WINAPI*)(HWND, WindowCompositionAttribData*);

DWORD accent_gradient(Rgba tint) {
  return static_cast<DWORD>(tint.a) << 24 | static_cast<DWORD>(tint.b) << 16 | static_cast<DWORD>(tint.g) << 8 | tint.r;
}

bool system_backdrop(HWND h) {
  const int type = dwmsbt_transientwindow;
  if (FAILED(DwmSetWindowAttribute(h, dwmwa_systembackdrop_type, &type, sizeof type))) return false;
  // The backdrop shows only where the window itself is glass: all of it.
  const MARGINS whole{-1, -1, -1, -1};
  if (SUCCEEDED(DwmExtendFrameIntoClientArea(h, &whole))) return true;
  const int none = dwmsbt_none;
  DwmSetWindowAttribute(h, dwmwa_systembackdrop_type, &none, sizeof none);
  return false;
}

bool accent_backdrop(HWND h, int state, Rgba tint) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto set = user32 ? reinterpret_cast<SetWindowCompositionAttribute>(
                          reinterpret_cast<void*>(GetProcAddress(user32, "SetWindowCompositionAttribute")))
                    : nullptr;
  if (!set) return false;
  AccentPolicy accent{state, accent_flag_tinted, accent_gradient(tint), 0};
  WindowCompositionAttribData data{wca_accent_policy, &accent, sizeof accent};
  return set(h, &data) != FALSE;
}

// GetVersionEx answers Windows 8 to a program without a compatibility manifest.
unsigned long os_build() {
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  return get && get(&info) == 0 ? info.dwBuildNumber : 0;
}

}  // namespace

Backdrop choose_backdrop(unsigned long build, const BackdropRequests& ask) {
  if (build >= system_backdrop_build && ask.system_backdrop()) return Backdrop::system;
  // The accent's acrylic lags behind a window being dragged on Windows 10 and
  // on Windows 11 before 22621: the plain blur, tinted, does not.
  if (ask.accent(accent_enable_blurbehind)) return Backdrop::accent;
  return Backdrop::tint;
}

Backdrop apply_backdrop(HWND h, Rgba tint) {
  // Without composition nothing is drawn behind a window (wine, some remote
  // sessions): see-through parts would show black.
  BOOL composed = FALSE;
  if (FAILED(DwmIsCompositionEnabled(&composed)) || !composed) return Backdrop::tint;
  // A dark tint asks for the dark variant of the material; refused before
  // Windows 10 20H1, where it does not matter.
  const BOOL dark = (tint.r * 299 + tint.g * 587 + tint.b * 114) / 1000 < 128;
  DwmSetWindowAttribute(h, dwmwa_use_immersive_dark_mode, &dark, sizeof dark);
  return choose_backdrop(os_build(), {[h] { return system_backdrop(h); },
                                      [h, tint](int state) { return accent_backdrop(h, state, tint); }});
}

}  // namespace shell::win32
