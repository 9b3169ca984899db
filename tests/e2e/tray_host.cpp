// A tray host for the end-to-end tests: it takes the StatusNotifierWatcher
// name on the session bus, so the program's tray icon registers with it, and
// answers commands read one per line on stdin with one JSON line on stdout:
//   menu              the menu's top entries: id, label, type, toggle state, enabled
//   click LABEL       a click on the entry with that label (the first match)
//   activate          the primary click on the icon
//   item              the icon's Id, Title, ToolTip title and pixmap sizes
//   show              draws the icon and pops the menu up as a host would
//   hide              takes them away again (the menu holds the keyboard)
// Before the item registers, every command answers {"error":"no item"}.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

GDBusConnection* bus = nullptr;
std::string item_name;  // the bus name the item registered with
std::string item_path = "/StatusNotifierItem";

// A JSON string: UTF-8 passes through (g_strescape would write octal escapes,
// which JSON does not have, and the reply would be lost).
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void reply(const std::string& json) {
  std::printf("%s\n", json.c_str());
  std::fflush(stdout);
}

GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, item_name.c_str(), path.c_str(), iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) g_error_free(error);
  return r;
}

GVariant* property(const char* name) {
  GVariant* r = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!r) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

std::string menu_path() {
  GVariant* v = property("Menu");
  std::string path = v ? g_variant_get_string(v, nullptr) : "";
  if (v) g_variant_unref(v);
  return path;
}

struct Entry {
  int id = 0;
  std::string label, type, toggle_type;
  int toggle_state = -1;
  bool enabled = true;
};

std::vector<Entry> menu() {
  std::vector<Entry> out;
  const std::string path = menu_path();
  if (path.empty()) return out;
  GVariant* r = call(path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry e;
    g_variant_get_child(child, 0, "i", &e.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle_type = s;
    g_variant_lookup(props, "toggle-state", "i", &e.toggle_state);
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

std::string menu_json(const std::vector<Entry>& entries) {
  std::string out = "{\"menu\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += ",";
    out += "{\"id\":" + std::to_string(e.id) + ",\"label\":" + quote(e.label) + ",\"type\":" +
           quote(e.type.empty() ? "standard" : e.type) + ",\"toggle\":" + quote(e.toggle_type) +
           ",\"checked\":" + (e.toggle_state == 1 ? "true" : "false") + ",\"enabled\":" + (e.enabled ? "true" : "false") + "}";
  }
  return out + "]}";
}

std::string text_property(const char* name) {
  GVariant* v = property(name);
  std::string s = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  if (v) g_variant_unref(v);
  return s;
}

// The largest pixmap of the icon, as a pixbuf (ARGB in network order).
GdkPixbuf* icon_pixbuf(std::string* sizes) {
  GVariant* pixmaps = property("IconPixmap");
  if (!pixmaps) return nullptr;
  GdkPixbuf* best = nullptr;
  int best_w = 0;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    auto* p = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
    if (sizes) *sizes += (sizes->empty() ? "" : ",") + std::to_string(w) + "x" + std::to_string(h);
    if (w > best_w && n == static_cast<gsize>(w) * h * 4) {
      if (best) g_object_unref(best);
      best = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
      guchar* dst = gdk_pixbuf_get_pixels(best);
      const int stride = gdk_pixbuf_get_rowstride(best);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const guchar* s = p + (y * w + x) * 4;
          guchar* d = dst + y * stride + x * 4;
          d[0] = s[1], d[1] = s[2], d[2] = s[3], d[3] = s[0];
        }
      best_w = w;
    }
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  return best;
}

GtkWidget* panel = nullptr;
GtkWidget* popup = nullptr;

void hide() {
  if (popup) gtk_widget_destroy(popup);
  if (panel) gtk_widget_destroy(panel);
  popup = panel = nullptr;
}

// A panel strip with the icon, and the menu popped up under it.
void show() {
  hide();
  panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(panel), 240, 32);
  gtk_window_move(GTK_WINDOW(panel), 40, 40);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GdkPixbuf* icon = icon_pixbuf(nullptr);
  if (icon) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, 24, 24, GDK_INTERP_BILINEAR);
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(scaled), FALSE, FALSE, 4);
    g_object_unref(scaled);
    g_object_unref(icon);
  }
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text_property("Title").c_str()), FALSE, FALSE, 4);
  gtk_container_add(GTK_CONTAINER(panel), box);
  gtk_widget_show_all(panel);

  popup = gtk_menu_new();
  for (const auto& e : menu()) {
    GtkWidget* w = nullptr;
    if (e.type == "separator") w = gtk_separator_menu_item_new();
    else if (e.toggle_type == "checkmark") {
      w = gtk_check_menu_item_new_with_label(e.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.toggle_state == 1);
    } else {
      w = gtk_menu_item_new_with_label(e.label.c_str());
    }
    gtk_widget_set_sensitive(w, e.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(popup), w);
  }
  gtk_widget_show_all(popup);
  gtk_menu_popup_at_widget(GTK_MENU(popup), box, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void command(const std::string& line) {
  if (item_name.empty()) return reply("{\"error\":\"no item\"}");
  if (line == "menu") return reply(menu_json(menu()));
  if (line.rfind("click ", 0) == 0) {
    const std::string label = line.substr(6);
    for (const auto& e : menu()) {
      if (e.label != label) continue;
      GVariant* r = call(menu_path(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return reply(r ? "{\"ok\":true}" : "{\"error\":\"the click failed\"}");
    }
    return reply("{\"error\":\"no such entry\"}");
  }
  if (line == "activate") {
    GVariant* r = call(item_path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    if (r) g_variant_unref(r);
    return reply(r ? "{\"ok\":true}" : "{\"error\":\"the activation failed\"}");
  }
  if (line == "item") {
    std::string tip;
    if (GVariant* v = property("ToolTip")) {
      const gchar* title = nullptr;
      g_variant_get_child(v, 2, "&s", &title);
      tip = title ? title : "";
      g_variant_unref(v);
    }
    std::string sizes;
    if (GdkPixbuf* icon = icon_pixbuf(&sizes)) g_object_unref(icon);
    return reply("{\"id\":" + quote(text_property("Id")) + ",\"title\":" + quote(text_property("Title")) +
                 ",\"tooltip\":" + quote(tip) + ",\"pixmaps\":" + quote(sizes) + "}");
  }
  if (line == "show" || line == "hide") {
    line == "show" ? show() : hide();
    return reply("{\"ok\":true}");
  }
  reply("{\"error\":\"unknown command\"}");
}

// Lines that arrived together sit in the channel's buffer, where the fd's
// watch cannot see them: read until the buffer is empty.
gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  do {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
      gtk_main_quit();
      return FALSE;
    }
    if (!line) break;
    std::string text(line);
    g_free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) command(text);
  } while (g_io_channel_get_buffer_condition(channel) & G_IO_IN);
  return TRUE;
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  // An item may give its object path instead of a bus name.
  if (service[0] == '/') {
    item_name = sender;
    item_path = service;
  } else {
    item_name = service;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  reply("{\"registered\":" + quote(item_name) + "}");
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_boolean(TRUE);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    reply(std::string("{\"error\":") + quote(error->message) + "}");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_get, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) { reply("{\"ready\":true}"); },
      +[](GDBusConnection*, const gchar*, gpointer) {
        reply("{\"error\":\"the watcher name is taken\"}");
        gtk_main_quit();
      },
      nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_main();
  return 0;
}
