// X11-only window hints, kept apart: Xlib's headers define names (Status,
// None, Bool) that clash with the shell's.
#pragma once

#include <gtk/gtk.h>

namespace shell::gtk {

// KWin blurs what lies behind a window carrying its blur-behind property.
// Signal handler for "realize"; does nothing off X11.
void ask_blur_behind(GtkWidget* window, gpointer);

// Whether the compositor blurs what lies behind windows that ask for it
// (KWin announces it on the root window). False off X11: Wayland has no
// common protocol for it.
bool desktop_blurs_behind(GdkScreen* screen);

}  // namespace shell::gtk
