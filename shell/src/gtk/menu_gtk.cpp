// Menus: MenuGtk with items, check items and separators. Item handles change
// text and check marks from any thread through the event loop.
#include "backend.hpp"

namespace shell::gtk {
namespace {

class GtkMenuItemHandle : public MenuItem {
 public:
  GtkMenuItemHandle(AppGtk& app, std::string id, GtkWidget* widget)
      : app_(app), id_(std::move(id)), widget_(Ref<GtkWidget>::share(widget)) {}
  const std::string& id() const override { return id_; }
  Status set_text(std::string text) override {
    return post([text = std::move(text)](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str()); });
  }
  Status set_checked(bool checked) override {
    if (!GTK_IS_CHECK_MENU_ITEM(widget_.get())) return fail("not a check item");
    return post([checked](GtkWidget* w) { gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked); });
  }

 private:
  Status post(std::function<void(GtkWidget*)> fn) {
    if (app_.on_loop_thread()) {
      fn(widget_.get());
      return {};
    }
    if (!app_.dispatch([w = widget_, fn = std::move(fn)] { fn(w.get()); })) return fail("the event loop has ended");
    return {};
  }

  AppGtk& app_;
  std::string id_;
  Ref<GtkWidget> widget_;
};

struct Activation {
  std::function<void(const std::string&)>* on_click;
  std::string id;
};

}  // namespace

MenuGtk::MenuGtk(AppGtk& app, const std::vector<MenuEntry>& entries, std::function<void(const std::string&)> on_click)
    : on_click_(std::move(on_click)), menu_(Ref<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())))) {
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    if (e.kind == MenuEntry::Kind::separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = e.kind == MenuEntry::Kind::check ? gtk_check_menu_item_new_with_label(e.text.c_str())
                                              : gtk_menu_item_new_with_label(e.text.c_str());
      if (e.kind == MenuEntry::Kind::check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
      gtk_widget_set_sensitive(item, e.enabled);
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<Activation*>(data);
            if (*a->on_click) (*a->on_click)(a->id);
          }),
          new Activation{&on_click_, e.id}, +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
          GConnectFlags(0));
      items_[e.id] = std::make_shared<GtkMenuItemHandle>(app, e.id, item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item);
    gtk_widget_show(item);
  }
}

std::shared_ptr<MenuItem> MenuGtk::item(std::string_view id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

}  // namespace shell::gtk
