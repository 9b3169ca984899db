// The tray icon on a private session bus, seen from a tray host of the test's
// own: the item registers with the host, shows the icon, tooltip and menu
// over D-Bus, and the host's Activate and menu clicks reach the program.
// Run under dbus-run-session and xvfb-run.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"

std::vector<shell::BuiltinPage> test_pages();

namespace {

using namespace std::chrono_literals;

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)";

// The host: its own bus connection and main context, on the test's thread.
struct Host {
  GMainContext* context = g_main_context_new();
  GDBusConnection* bus = nullptr;
  std::string registered;  // the service name the item gave
  guint object = 0, owner = 0;

  Host() {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          static_cast<Host*>(data)->registered = service;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                               nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  ~Host() {
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      while (g_main_context_iteration(context, FALSE)) {
      }
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus, registered.c_str(), path.c_str(), iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  }
  GVariant* property(const char* name) {
    GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return inner;
  }
  // The menu's top items: (id, label, toggle-type, toggle-state, type).
  struct Item {
    int id;
    std::string label, toggle_type, type;
    int toggle_state;
  };
  std::vector<Item> menu() {
    std::vector<Item> out;
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Item item{};
      g_variant_get_child(child, 0, "i", &item.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) item.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) item.type = s;
      if (g_variant_lookup(props, "toggle-type", "&s", &s)) item.toggle_type = s;
      item.toggle_state = -9;
      g_variant_lookup(props, "toggle-state", "i", &item.toggle_state);
      out.push_back(item);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  void click(int id) {
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
};

// A 2x2 opaque red PNG.
std::string red_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
  gdk_pixbuf_fill(pixbuf, 0xff0000ff);
  gchar* raw = nullptr;
  gsize length = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &raw, &length, "png", nullptr, nullptr);
  std::string out(raw, length);
  g_free(raw);
  g_object_unref(pixbuf);
  return out;
}

TEST(GtkTray, AHostSeesTheItemAndDrivesIt) {
  std::vector<std::string> clicked;
  std::atomic<int> activated{0};
  std::string problems;
  auto note = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "; ";
  };

  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.traytest"};
  plan.app_pages_host = "lumora.localhost";
  plan.pages = test_pages();
  const std::string png = red_png();
  plan.icons = {{2, reinterpret_cast<const unsigned char*>(png.data()), png.size()}};
  plan.exit_when_last_window_closed = false;
  plan.setup = [&](shell::App& app) -> shell::Status {
    using E = shell::MenuEntry;
    if (auto s = app.create_menu({{E::Kind::item, "open", "Open Lumora"},
                                  {E::Kind::separator, "", ""},
                                  {E::Kind::check, "autostart", "Start at login", true},
                                  {E::Kind::item, "quit", "Quit Lumora"}},
                                 [&](const std::string& id) { clicked.push_back(id); });
        !s)
      return s;
    auto tray = app.create_tray({"Lumora", [&] { ++activated; }});
    if (!tray) return shell::fail(tray.error().message);
    app.manage(*tray);
    return app.start_thread([&app, &note, &clicked, &activated] {
      Host host;
      note(host.bus != nullptr, "the host has no bus");
      // The item registers with a host that appears after it.
      note(host.wait([&] { return !host.registered.empty(); }), "the item never registered");
      if (!host.registered.empty()) {
        auto text = [&](const char* name) {
          GVariant* v = host.property(name);
          std::string s = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "?";
          if (v) g_variant_unref(v);
          return s;
        };
        note(text("Id") == "lumora", "Id " + text("Id"));
        note(text("Title") == "Lumora", "Title");
        note(text("Status") == "Active", "Status");
        if (GVariant* tip = host.property("ToolTip")) {
          const gchar* title = nullptr;
          g_variant_get_child(tip, 2, "&s", &title);
          note(title && std::string(title) == "Lumora", "ToolTip");
          g_variant_unref(tip);
        } else {
          note(false, "no ToolTip");
        }
        if (GVariant* pixmaps = host.property("IconPixmap")) {
          note(g_variant_n_children(pixmaps) == 1, "one pixmap");
          if (g_variant_n_children(pixmaps) == 1) {
            gint32 w = 0, h = 0;
            GVariant* bytes = nullptr;
            g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
            gsize n = 0;
            auto* p = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
            // ARGB, network order: opaque red.
            note(w == 2 && h == 2 && n == 16 && p[0] == 255 && p[1] == 255 && p[2] == 0 && p[3] == 0, "pixmap bytes");
            g_variant_unref(bytes);
          }
          g_variant_unref(pixmaps);
        } else {
          note(false, "no IconPixmap");
        }
        GVariant* menu_path = host.property("Menu");
        note(menu_path && std::string(g_variant_get_string(menu_path, nullptr)) == "/MenuBar", "Menu path");
        if (menu_path) g_variant_unref(menu_path);

        auto items = host.menu();
        note(items.size() == 4, "four entries");
        if (items.size() == 4) {
          note(items[0].label == "Open Lumora" && items[1].type == "separator", "labels and separator");
          note(items[2].toggle_type == "checkmark" && items[2].toggle_state == 1, "check item");
          // Menu clicks and the primary click reach the program on its loop.
          host.click(items[3].id);
          host.click(items[0].id);
          GVariant* r = host.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                  g_variant_new("(ii)", 10, 10));
          if (r) g_variant_unref(r);
          r = host.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                        g_variant_new("(ii)", 10, 10));
          if (r) g_variant_unref(r);
          (void)app.dispatch_wait([] {});
          note(clicked == std::vector<std::string>{"quit", "open"}, "menu clicks");
          note(activated == 1, "one activation: the menu request is the host's");
          // Changes from another thread show in the host's next look.
          (void)app.menu_item("quit")->set_text("Checking…");
          (void)app.menu_item("autostart")->set_checked(false);
          (void)app.dispatch_wait([] {});
          auto after = host.menu();
          note(after.size() == 4 && after[3].label == "Checking…" && after[2].toggle_state == 0, "changed items");
        }
      }
      app.exit(0);
    });
  };
  char arg0[] = "tray_test";
  char* argv[] = {arg0, nullptr};
  auto status = shell::run(std::move(plan), 1, argv);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(problems, "");
}

}  // namespace
