#include "icons.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>

#include "gobject.hpp"

namespace shell::gtk {
namespace {

struct GListDeleter {
  void operator()(GList* list) const { g_list_free(list); }
};
using GListPtr = std::unique_ptr<GList, GListDeleter>;

// GdkPixbuf's PNG loader takes a cut-off file without an error and returns a
// partly drawn image; a whole PNG ends with the IEND chunk.
bool ends_whole(const IconImage& icon) {
  static constexpr unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  return icon.png_size >= sizeof iend && std::memcmp(icon.png + icon.png_size - sizeof iend, iend, sizeof iend) == 0;
}

}  // namespace

Ref<GdkPixbuf> decode_icon(const IconImage& icon) {
  if (!icon.png || icon.size <= 0 || !ends_whole(icon)) return {};
  GError* raw = nullptr;
  auto loader = Ref<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", &raw));
  ErrorPtr no_loader(raw);
  if (!loader) return {};
  // A failed write closes the loader itself.
  raw = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), icon.png, icon.png_size, &raw);
  ErrorPtr write_error(raw);
  if (!written) return {};
  raw = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
  ErrorPtr close_error(raw);
  if (!closed) return {};
  auto pixbuf = Ref<GdkPixbuf>::share(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  if (!pixbuf || gdk_pixbuf_get_width(pixbuf.get()) != icon.size || gdk_pixbuf_get_height(pixbuf.get()) != icon.size)
    return {};
  return pixbuf;
}

void apply_app_icons(const std::vector<IconImage>& icons) {
  std::vector<Ref<GdkPixbuf>> images;
  for (const auto& icon : icons)
    if (auto pixbuf = decode_icon(icon)) images.push_back(std::move(pixbuf));
  if (images.empty()) return;
  // GTK copies the list and takes its own references.
  GList* list = nullptr;
  for (const auto& image : images) list = g_list_append(list, image.get());
  GListPtr owned(list);
  gtk_window_set_default_icon_list(owned.get());
}

void apply_app_identity(const AppIdentity& identity) {
  if (!identity.identifier.empty()) {
    // GTK derives WM_CLASS from these when each window is created.
    g_set_prgname(identity.identifier.c_str());
    gdk_set_program_class(identity.identifier.c_str());
  }
}

}  // namespace shell::gtk
