// The program's name and icon as the desktop sees them.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

#include "gobject.hpp"
#include "shell/app.hpp"

namespace shell::gtk {

// Makes `icons` the default icon of every window, present and future. Entries
// that are not PNGs of their stated size are left out.
void apply_app_icons(const std::vector<IconImage>& icons);

// One size of the program's icon, or null when the bytes are not a whole PNG
// of its stated size.
Ref<GdkPixbuf> decode_icon(const IconImage& icon);

// After GTK is initialised and before the first window: names the program
// after its identifier, so every window's WM_CLASS matches the desktop entry's
// StartupWMClass and a panel groups the windows under the installed icon.
// The icons follow with the first window (AppGtk::apply_icons_once).
void apply_app_identity(const AppIdentity& identity);

}  // namespace shell::gtk
