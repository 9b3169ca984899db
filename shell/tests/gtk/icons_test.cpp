// Loading the program's icon: bytes that are not a PNG of their stated size
// are left out, and nothing GLib warns about happens on the way.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

#include "../../src/gtk/gobject.hpp"
#include "../../src/gtk/icons.hpp"

namespace {

using shell::IconImage;
using shell::gtk::GText;
using shell::gtk::Ref;

std::string png_of_size(int size) {
  auto pixbuf = Ref<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  gdk_pixbuf_fill(pixbuf.get(), 0xe8b04bff);
  gchar* raw = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &raw, &length, "png", nullptr, nullptr));
  GText owned(raw);
  return std::string(owned.get(), length);
}

IconImage image(int size, const std::string& bytes) {
  return {size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

std::vector<std::pair<int, int>> default_icon_sizes() {
  std::vector<std::pair<int, int>> sizes;
  GList* list = gtk_window_get_default_icon_list();
  for (GList* l = list; l; l = l->next) {
    auto* pixbuf = static_cast<GdkPixbuf*>(l->data);
    sizes.emplace_back(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
  }
  g_list_free(list);
  return sizes;
}

TEST(GtkIcons, KeepsOnlyPngsOfTheirStatedSize) {
  const std::string png16 = png_of_size(16), png32 = png_of_size(32);
  const std::string truncated = png32.substr(0, png32.size() / 2);
  std::string garbage = png32;  // a whole file whose first chunk is not a header
  garbage.replace(12, 4, "XXXX");
  shell::gtk::apply_app_icons({
      image(16, png16),
      image(24, garbage),
      image(48, png32),  // a 32 px image that claims 48
      image(32, truncated),
      {64, nullptr, 0},
      image(32, png32),
  });
  EXPECT_EQ(default_icon_sizes(), (std::vector<std::pair<int, int>>{{16, 16}, {32, 32}}));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) return 1;
  // A loader left unclosed or a bad list shows as a GLib warning or critical.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
  return RUN_ALL_TESTS();
}
