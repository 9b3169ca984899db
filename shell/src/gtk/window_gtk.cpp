// The top-level window: a WindowGtk holding the webview. Operations from any
// thread, geometry in GDK's logical pixels, and the window events.
#include <cassert>
#include <cstdio>
#include <optional>
#include <utility>

#include "backend.hpp"
#include "x11_gtk.hpp"

namespace shell::gtk {

WindowGtk::WindowGtk(AppGtk& app, WindowOptions options) : WindowCore(app, std::move(options)), app_(app) {}

WindowGtk::~WindowGtk() = default;

Status WindowGtk::show() {
  return post([](WindowGtk& w) { gtk_widget_show(w.window_); });
}
Status WindowGtk::hide() {
  return post([](WindowGtk& w) { gtk_widget_hide(w.window_); });
}
Status WindowGtk::unminimize() {
  return post([](WindowGtk& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}
Status WindowGtk::focus() {
  return post([](WindowGtk& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}
Status WindowGtk::close() {
  return post([](WindowGtk& w) { gtk_window_close(GTK_WINDOW(w.window_)); });
}

Result<bool> WindowGtk::is_minimized() {
  return query<bool>([](WindowGtk& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<bool> WindowGtk::is_visible() {
  return query<bool>([](WindowGtk& w) { return gtk_widget_get_visible(w.window_) != FALSE; });
}

std::optional<Point> WindowGtk::frame_position() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return std::nullopt;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return Point{frame.x, frame.y};
}

Rect WindowGtk::present_rect() const {
  Rect r;
  gtk_window_get_size(GTK_WINDOW(window_), &r.size.width, &r.size.height);
  if (auto p = frame_position()) r.position = *p;
  else gtk_window_get_position(GTK_WINDOW(window_), &r.position.x, &r.position.y);
  return r;
}

void WindowGtk::note_normal(Rect r) {
  if (normal_ && *normal_ == r) return;
  normal_before_ = normal_;
  normal_ = r;
}

Result<WindowGeometry> WindowGtk::geometry() {
  return query<WindowGeometry>([](WindowGtk& w) {
    WindowGeometry g;
    auto* win = GTK_WINDOW(w.window_);
    gtk_window_get_size(win, &g.inner_size.width, &g.inner_size.height);
    g.outer_size = g.inner_size;
    g.decorations = gtk_window_get_decorated(win) != FALSE;
    g.visible = gtk_widget_get_visible(w.window_) != FALSE;
    g.scale_factor = gtk_widget_get_scale_factor(w.window_);
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    if (gdk && gtk_widget_get_mapped(w.window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      g.position = {frame.x, frame.y};
      g.outer_size = {frame.width, frame.height};
      const GdkWindowState s = gdk_window_get_state(gdk);
      g.maximized = (s & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      g.minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
      g.fullscreen = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      const Rect now{g.position, g.inner_size};
      if (!g.maximized && !g.fullscreen && !g.minimized) g.restored = now;
      else if (w.normal_ && *w.normal_ == now && (g.maximized || g.fullscreen)) g.restored = w.normal_before_;
      else g.restored = w.normal_;
    } else {
      // Unmapped (hidden, or never shown): GDK forgets where the window was;
      // the last place seen and the state asked for stand in.
      g.maximized = w.want_maximized_;
      g.fullscreen = w.want_fullscreen_;
      g.restored = w.normal_;
      if (!g.maximized && !g.fullscreen && w.normal_) g.position = w.normal_->position;
      else if (g.maximized || g.fullscreen) g.position = w.last_position_;
      else gtk_window_get_position(win, &g.position.x, &g.position.y);
    }
    return g;
  });
}

Status WindowGtk::set_position(Point p) {
  // North-west gravity: the frame's top-left corner goes to p.
  return post([p](WindowGtk& w) {
    gtk_window_set_gravity(GTK_WINDOW(w.window_), GDK_GRAVITY_NORTH_WEST);
    gtk_window_move(GTK_WINDOW(w.window_), p.x, p.y);
    // An unmapped window has no configure to tell where it will be.
    if (!gtk_widget_get_mapped(w.window_) && !w.want_maximized_ && !w.want_fullscreen_)
      w.note_normal(Rect{p, w.normal_ ? w.normal_->size : w.present_rect().size});
  });
}
Status WindowGtk::set_inner_size(Size s) {
  if (s.width <= 0 || s.height <= 0) return fail("a window needs a positive size");
  return post([s](WindowGtk& w) {
    if (!w.options_.resizable && w.view_) gtk_widget_set_size_request(GTK_WIDGET(w.view_), s.width, s.height);
    gtk_window_resize(GTK_WINDOW(w.window_), s.width, s.height);
    if (!gtk_widget_get_mapped(w.window_) && !w.want_maximized_ && !w.want_fullscreen_)
      w.note_normal(Rect{w.normal_ ? w.normal_->position : w.present_rect().position, s});
  });
}
Status WindowGtk::set_maximized(bool on) {
  return post([on](WindowGtk& w) {
    w.want_maximized_ = on;
    if (on) gtk_window_maximize(GTK_WINDOW(w.window_));
    else gtk_window_unmaximize(GTK_WINDOW(w.window_));
  });
}
Status WindowGtk::set_fullscreen(bool on) {
  return post([on](WindowGtk& w) {
    w.want_fullscreen_ = on;
    if (on) gtk_window_fullscreen(GTK_WINDOW(w.window_));
    else gtk_window_unfullscreen(GTK_WINDOW(w.window_));
  });
}
Status WindowGtk::set_decorations(bool on) {
  return post([on](WindowGtk& w) { gtk_window_set_decorated(GTK_WINDOW(w.window_), on); });
}
// The page asks after the press reached it, so the move starts from the press
// GTK saw; the window manager takes the pointer from there.
Status WindowGtk::start_drag() {
  return post([](WindowGtk& w) {
    if (auto p = std::exchange(w.press_, std::nullopt))
      gtk_window_begin_move_drag(GTK_WINDOW(w.window_), GDK_BUTTON_PRIMARY, static_cast<gint>(p->x_root),
                                 static_cast<gint>(p->y_root), p->time);
  });
}

void WindowGtk::event(WindowEvent e) { app_.window_event(*this, e); }

void WindowGtk::destroy() {
  if (window_ && !closed_) gtk_widget_destroy(window_);
}

// GTK's signals for the window, as window events.
struct WindowSignals {
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowGtk*>(data);
    WindowEvent e{WindowEvent::Kind::close_requested};
    self->app_.window_event(*self, e);
    return e.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowGtk*>(data);
    auto keep = self->shared_from_this();
    self->closed_ = true;
    self->event({WindowEvent::Kind::destroyed});
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->app_.forget(self->label());
  }

  static gboolean on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<WindowGtk*>(data);
    const Size size{event->configure.width, event->configure.height};
    if (size != self->last_size_) {
      self->last_size_ = size;
      WindowEvent e{WindowEvent::Kind::resized};
      e.size = size;
      self->event(std::move(e));
    }
    if (auto p = self->frame_position(); p && *p != self->last_position_) {
      self->last_position_ = *p;
      WindowEvent e{WindowEvent::Kind::moved};
      e.position = *p;
      self->event(std::move(e));
    }
    constexpr auto away_from_normal =
        GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
    if (!(self->last_state_ & away_from_normal)) self->note_normal(self->present_rect());
    return FALSE;
  }

  // Minimizing and restoring also reach the program as a resize, as on Windows.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    auto* self = static_cast<WindowGtk*>(data);
    constexpr auto watched = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
    if (!(state->changed_mask & watched)) return FALSE;
    self->last_state_ = state->new_window_state;
    self->want_maximized_ = (state->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->want_fullscreen_ = (state->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->event({WindowEvent::Kind::state_changed});
    WindowEvent resized{WindowEvent::Kind::resized};
    resized.size = self->last_size_;
    self->event(std::move(resized));
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowGtk*>(data)->event({WindowEvent::Kind::focus_gained});
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowGtk*>(data)->event({WindowEvent::Kind::focus_lost});
    return FALSE;
  }
  // Ctrl+Q quits as the desktop's programs do; it runs before the page sees the key.
  static gboolean on_key(GtkWidget*, GdkEventKey* key, gpointer data) {
    auto* w = static_cast<WindowGtk*>(data);
    const auto mods = key->state & gtk_accelerator_get_default_mod_mask();
    if (!w->app().plan().quit_on_ctrl_q || mods != GDK_CONTROL_MASK) return FALSE;
    if (gdk_keyval_to_lower(key->keyval) != GDK_KEY_q) return FALSE;
    w->app().exit(0);
    return TRUE;
  }
  // Presses on the page are the page's; only remembered for a drag region.
  static gboolean on_press(GtkWidget*, GdkEventButton* b, gpointer data) {
    auto* w = static_cast<WindowGtk*>(data);
    if (b->button == GDK_BUTTON_PRIMARY && b->type == GDK_BUTTON_PRESS)
      w->press_ = WindowGtk::Press{b->x_root, b->y_root, b->time};
    return FALSE;
  }
  static gboolean on_release(GtkWidget*, GdkEventButton* b, gpointer data) {
    if (b->button == GDK_BUTTON_PRIMARY) static_cast<WindowGtk*>(data)->press_.reset();
    return FALSE;
  }
};

void WindowGtk::watch_presses(GtkWidget* view) {
  g_signal_connect(view, "button-press-event", G_CALLBACK(&WindowSignals::on_press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(&WindowSignals::on_release), this);
}

void WindowGtk::connect_window_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowSignals::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WindowSignals::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&WindowSignals::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WindowSignals::on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&WindowSignals::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&WindowSignals::on_focus_out), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&WindowSignals::on_key), this);
}

// The window's own background, so that nothing theme-coloured shows before
// the page's first paint. A transparent window needs the compositor's RGBA
// visual; without a compositor its clear pixels would show black, so it gets
// its backdrop's tint (or its background) opaque instead.
// A window with a backdrop (frosted glass) is see-through only where the
// compositor also blurs: a see-through view must be composited, and its web
// process then carries a GL stack (tools/bench: +110 MiB with Mesa's software
// GL, against about +30 MiB for the opaque tint), a price for a sharp, hard-to-read
// picture of what lies behind when nothing frosts it.
void WindowGtk::set_window_background() {
  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* rgba = gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
  Rgba color = options_.backdrop.value_or(options_.background);
  if (options_.transparent && rgba && (!options_.backdrop || desktop_blurs_behind(screen))) {
    gtk_widget_set_visual(window_, rgba);
    see_through_ = true;
    if (!options_.backdrop) color.a = 0;
    blur_behind_ = options_.backdrop.has_value();
  } else {
    color.a = 255;
  }
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", color.r, color.g, color.b,
                color.a / 255.0);
  auto provider = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

Status WindowGtk::build() {
  WebKitWebContext* context = app_.engine_context();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, options_.title.c_str());
  gtk_window_set_default_size(win, options_.inner_size.width, options_.inner_size.height);
  if (options_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = options_.min_inner_size->width;
    hints.min_height = options_.min_inner_size->height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options_.position) {
    gtk_window_set_gravity(win, GDK_GRAVITY_NORTH_WEST);
    gtk_window_move(win, options_.position->x, options_.position->y);
  }
  gtk_window_set_resizable(win, options_.resizable);
  gtk_window_set_decorated(win, options_.decorations);
  gtk_window_set_keep_above(win, options_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, options_.skip_taskbar);
  gtk_window_set_focus_on_map(win, options_.focused);

  set_window_background();
  if (!options_.minimizable || !options_.maximizable) {
    // Which buttons and menu entries the window manager offers; X11 only.
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
      const auto& o = static_cast<WindowGtk*>(data)->options_;
      int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
      if (o.resizable) functions |= GDK_FUNC_RESIZE;
      if (o.minimizable) functions |= GDK_FUNC_MINIMIZE;
      if (o.maximizable) functions |= GDK_FUNC_MAXIMIZE;
      gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
    }), this);
  }
  if (blur_behind_) g_signal_connect(window_, "realize", G_CALLBACK(&ask_blur_behind), nullptr);
  connect_window_signals();

  if (auto made = build_webview(context); !made) {
    gtk_widget_destroy(window_);
    return made;
  }
  app_.apply_icons_once();
  if (options_.visible) gtk_widget_show(window_);
  else gtk_widget_realize(window_);
  return {};
}

}  // namespace shell::gtk
