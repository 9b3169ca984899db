// Menus: an HMENU with items, check items and separators. Item handles change
// text and check marks from any thread through the event loop.
#include "backend.hpp"
#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

// Menu command ids start here, clear of the system's.
constexpr UINT first_command = 0x100;

class MenuItemWin32 : public MenuItem {
 public:
  MenuItemWin32(AppWin32& app, std::string id, HMENU menu, UINT command, bool check)
      : app_(app), id_(std::move(id)), menu_(menu), command_(command), check_(check) {}
  const std::string& id() const override { return id_; }
  Status set_text(std::string text) override {
    return post([text = std::move(text)](HMENU menu, UINT command) {
      std::wstring wide = widen(text);
      MENUITEMINFOW info{sizeof info};
      info.fMask = MIIM_STRING;
      info.dwTypeData = wide.data();
      SetMenuItemInfoW(menu, command, FALSE, &info);
    });
  }
  Status set_checked(bool checked) override {
    if (!check_) return fail("not a check item");
    return post([checked](HMENU menu, UINT command) {
      CheckMenuItem(menu, command, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
    });
  }

 private:
  // The menu lives as long as the application, which outlives its loop.
  Status post(std::function<void(HMENU, UINT)> fn) {
    return app_.run_on_loop([menu = menu_, command = command_, fn = std::move(fn)] { fn(menu, command); });
  }

  AppWin32& app_;
  std::string id_;
  HMENU menu_;
  UINT command_;
  bool check_;
};

}  // namespace

MenuWin32::MenuWin32(AppWin32& app, const std::vector<MenuEntry>& entries, std::function<void(const std::string&)> on_click)
    : on_click_(std::move(on_click)), menu_(CreatePopupMenu()) {
  UINT next = first_command;
  for (const auto& e : entries) {
    if (e.kind == MenuEntry::Kind::separator) {
      AppendMenuW(menu_.get(), MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const UINT command = next++;
    UINT flags = MF_STRING;
    if (!e.enabled) flags |= MF_GRAYED;
    if (e.kind == MenuEntry::Kind::check && e.checked) flags |= MF_CHECKED;
    AppendMenuW(menu_.get(), flags, command, widen(e.text).c_str());
    ids_[command] = e.id;
    items_[e.id] = std::make_shared<MenuItemWin32>(app, e.id, menu_.get(), command, e.kind == MenuEntry::Kind::check);
  }
}

std::shared_ptr<MenuItem> MenuWin32::item(std::string_view id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

bool MenuWin32::command(UINT id) const {
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  if (on_click_) on_click_(it->second);
  return true;
}

}  // namespace shell::win32
