#include "x11_gtk.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

namespace shell::gtk {

// An empty region asks for the whole window. Other X11 compositors ignore the
// property; Wayland has no common protocol for it.
void ask_blur_behind(GtkWidget* window, gpointer) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
  Atom region = XInternAtom(display, "_KDE_NET_WM_BLUR_BEHIND_REGION", False);
  XChangeProperty(display, GDK_WINDOW_XID(gdk_window), region, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
#else
  (void)window;
#endif
}

bool desktop_blurs_behind(GdkScreen* screen) {
#ifdef GDK_WINDOWING_X11
  if (!GDK_IS_X11_SCREEN(screen)) return false;
  Display* display = GDK_SCREEN_XDISPLAY(screen);
  // KWin's blur effect announces itself with a property of this name on the
  // root window; no such atom means no one ever spoke of it.
  const Atom blur = XInternAtom(display, "_KDE_NET_WM_BLUR_BEHIND_REGION", True);
  if (blur == None) return false;
  int count = 0;
  Atom* names = XListProperties(display, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), &count);
  bool found = false;
  for (int i = 0; i < count && !found; ++i) found = names[i] == blur;
  if (names) XFree(names);
  return found;
#else
  (void)screen;
  return false;
#endif
}

}  // namespace shell::gtk
