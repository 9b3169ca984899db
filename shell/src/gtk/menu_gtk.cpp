// The tray's menu as a dbusmenu tree: the tray host draws it and reports
// clicks over D-Bus (com.canonical.dbusmenu). Item handles change text and
// check marks from any thread through the event loop.
#include <libdbusmenu-glib/menuitem.h>

#include "backend.hpp"

namespace shell::gtk {
namespace {

// Builds a flat dbusmenu tree once from a list of entries, then lets single items be changed
// through handles. The MenuGtk constructor creates one node per entry under a root with id 0 and
// files a handle under the entry's string id, except for separators. A click goes the other way:
// the item's signal carries an Activation record, which calls the menu's shared click callback
// with that id. Handle changes are posted to the event loop and reach the nodes there.
class DbusMenuItemHandle : public MenuItem {
 public:
  DbusMenuItemHandle(AppGtk& app, std::string id, DbusmenuMenuitem* item, bool check)
      : app_(app), id_(std::move(id)), item_(Ref<DbusmenuMenuitem>::share(item)), check_(check) {}
  const std::string& id() const override { return id_; }
  Status set_text(std::string text) override {
    return post([text = std::move(text)](DbusmenuMenuitem* i) {
      dbusmenu_menuitem_property_set(i, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
    });
  }
  Status set_checked(bool checked) override {
    if (!check_) return fail("not a check item");
    return post([checked](DbusmenuMenuitem* i) {
      dbusmenu_menuitem_property_set_int(i, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    });
  }

 private:
  Status post(std::function<void(DbusmenuMenuitem*)> fn) {
    // The closure carries its own reference to the item, so a change still waiting in the loop
    // finds a live node even if the handle is gone by then.
    return app_.run_on_loop([i = item_, fn = std::move(fn)] { fn(i.get()); });
  }

  AppGtk& app_;
  std::string id_;
  Ref<DbusmenuMenuitem> item_;
  bool check_;
};

// One per clickable item, owned by its signal connection. on_click points at the MenuGtk's own
// member, so the menu has to outlive any activation of its items.
struct Activation {
  std::function<void(const std::string&)>* on_click;
  std::string id;
};

}  // namespace

MenuGtk::MenuGtk(AppGtk& app, const std::vector<MenuEntry>& entries, std::function<void(const std::string&)> on_click)
    : on_click_(std::move(on_click)), root_(Ref<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new_with_id(0))) {
  // Starts at 1 because 0 is the root. Separators use up a number too, so Open, a separator and
  // Quit get 1, 2 and 3.
  gint next = 1;
  for (const auto& e : entries) {
    auto item = Ref<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new_with_id(next++));
    DbusmenuMenuitem* i = item.get();
    if (e.kind == MenuEntry::Kind::separator) {
      dbusmenu_menuitem_property_set(i, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(i, DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
      dbusmenu_menuitem_property_set_bool(i, DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled);
      if (e.kind == MenuEntry::Kind::check) {
        dbusmenu_menuitem_property_set(i, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(
            i, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
            e.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
      g_signal_connect_data(
          i, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
            auto* a = static_cast<Activation*>(data);
            if (*a->on_click) (*a->on_click)(a->id);
          }),
          new Activation{&on_click_, e.id}, +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
          GConnectFlags(0));
      // A repeated id replaces the earlier handle, so item() finds the last such entry; both stay
      // in the menu and report the same id when clicked.
      items_[e.id] = std::make_shared<DbusMenuItemHandle>(app, e.id, i, e.kind == MenuEntry::Kind::check);
    }
    dbusmenu_menuitem_child_append(root_.get(), i);
  }
}

std::shared_ptr<MenuItem> MenuGtk::item(std::string_view id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

}  // namespace shell::gtk
