// The tray icon as a StatusNotifierItem (the freedesktop/KDE tray protocol
// that GNOME's AppIndicator extension, KDE, XFCE and most panels host): an
// object on the session bus with the program's icon, tooltip and the
// dbusmenu tree of the tray's menu. The item registers with the tray host
// (org.kde.StatusNotifierWatcher) whenever one is on the bus, so a host that
// starts after Lumora still shows it, and a desktop without one costs nothing:
// the window stays reachable through a second start and Ctrl+Q.
// Activate (the host's left click) reaches TrayOptions::on_activate; the menu
// opens only through the host's own secondary click.
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "backend.hpp"
#include "icons.hpp"

namespace shell::gtk {
namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewToolTip"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

using NodeInfoRef = SharedRef<RefWith<GDBusNodeInfo, &g_dbus_node_info_ref, &g_dbus_node_info_unref>>;

// The icon at every size as the protocol carries it: ARGB32, network byte order.
GVariant* icon_pixmaps(const std::vector<IconImage>& icons) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& icon : icons) {
    auto pixbuf = decode_icon(icon);
    if (!pixbuf) continue;
    GdkPixbuf* p = pixbuf.get();
    const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
    const int stride = gdk_pixbuf_get_rowstride(p), channels = gdk_pixbuf_get_n_channels(p);
    const bool alpha = gdk_pixbuf_get_has_alpha(p);
    const guchar* pixels = gdk_pixbuf_read_pixels(p);
    std::string argb(static_cast<std::size_t>(w) * h * 4, '\0');
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* s = pixels + y * stride + x * channels;
        char* d = argb.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        d[0] = static_cast<char>(alpha ? s[3] : 255);
        d[1] = static_cast<char>(s[0]);
        d[2] = static_cast<char>(s[1]);
        d[3] = static_cast<char>(s[2]);
      }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
  }
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

class TrayGtk : public Tray, public std::enable_shared_from_this<TrayGtk> {
 public:
  TrayGtk(AppGtk& app, TrayOptions options) : app_(app), options_(std::move(options)) {}
  ~TrayGtk() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (own_) g_bus_unown_name(own_);
    if (registration_ && connection_) g_dbus_connection_unregister_object(connection_.get(), registration_);
    if (pixmaps_) g_variant_unref(pixmaps_);
  }

  Status start(MenuGtk* menu) {
    GError* raw = nullptr;
    connection_ = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!connection_) return fail(std::string("the tray icon needs the session bus: ") + (raw ? raw->message : "none"));
    raw = nullptr;
    node_ = NodeInfoRef::adopt(g_dbus_node_info_new_for_xml(item_xml, &raw));
    ErrorPtr xml_error(raw);
    if (!node_) return fail("the tray icon's interface does not parse");
    static const GDBusInterfaceVTable vtable = {&TrayGtk::on_method, &TrayGtk::on_property, nullptr, {}};
    raw = nullptr;
    registration_ = g_dbus_connection_register_object(connection_.get(), item_path, node_.get()->interfaces[0], &vtable,
                                                      this, nullptr, &raw);
    ErrorPtr register_error(raw);
    if (!registration_)
      return fail(std::string("the tray icon could not be put on the bus: ") + (raw ? raw->message : ""));
    if (menu) {
      menu_server_ = Ref<DbusmenuServer>::adopt(dbusmenu_server_new(menu_path));
      dbusmenu_server_set_root(menu_server_.get(), menu->root());
    }
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    own_ = g_bus_own_name_on_connection(connection_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                        nullptr, nullptr, nullptr);
    // Each time a tray host appears (also one that restarts), tell it.
    watch_ = g_bus_watch_name_on_connection(
        connection_.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* c, const gchar*, const gchar* owner, gpointer data) {
          auto* self = static_cast<TrayGtk*>(data);
          g_dbus_connection_call(c, owner, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
                                 g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                 nullptr, nullptr, nullptr);
        },
        nullptr, this, nullptr);
    return {};
  }

  Status set_tooltip(std::string text) override {
    auto self = shared_from_this();
    auto apply = [self, text = std::move(text)] {
      self->options_.tooltip = text;
      g_dbus_connection_emit_signal(self->connection_.get(), nullptr, item_path, "org.kde.StatusNotifierItem",
                                    "NewToolTip", nullptr, nullptr);
    };
    return app_.run_on_loop(std::move(apply));
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayGtk*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host's primary click; the menu is the host's to open.
    if (g_strcmp0(method, "Activate") == 0 && self->options_.on_activate) self->options_.on_activate();
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer data) {
    auto* self = static_cast<TrayGtk*>(data);
    const std::string p = name;
    const std::string& title = self->app_.identity().product_name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("lumora");
    if (p == "Title") return g_variant_new_string(title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The pixmaps always show the icon; the name lets an installed theme icon win.
    if (p == "IconName") return g_variant_new_string(self->app_.identity().identifier.c_str());
    if (p == "IconPixmap") {
      // Decoded when a tray host first asks, not at start: a desktop without
      // one never needs them.
      if (!self->pixmaps_) self->pixmaps_ = icon_pixmaps(self->app_.plan().icons);
      return g_variant_ref(self->pixmaps_);
    }
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->options_.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(self->menu_server_ ? menu_path : "/NO_DBUSMENU");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  AppGtk& app_;
  TrayOptions options_;
  Ref<GDBusConnection> connection_;
  NodeInfoRef node_;
  Ref<DbusmenuServer> menu_server_;
  GVariant* pixmaps_ = nullptr;
  std::string bus_name_;
  guint registration_ = 0, own_ = 0, watch_ = 0;
};

}  // namespace

Result<std::shared_ptr<Tray>> make_tray(AppGtk& app, TrayOptions options, MenuGtk* menu) {
  auto tray = std::make_shared<TrayGtk>(app, std::move(options));
  if (auto s = tray->start(menu); !s) return fail(s.error().message);
  return std::shared_ptr<Tray>(tray);
}

}  // namespace shell::gtk
