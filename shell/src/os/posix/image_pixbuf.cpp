// Images on Linux: gdk-pixbuf and its loader modules (PNG, JPEG and GIF built
// in; SVG through librsvg's loader, librsvg2-common; WebP through
// webp-pixbuf-loader). Run only in the image helper, under its limits.
//
// SVG is kept: an SVG whose filter would take librsvg minutes (feTurbulence
// of 100 000 octaves) ends at the helper's CPU limit, 3 s, like any costly
// picture, the program untouched; and services do serve SVG covers (the
// demo's are).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "../../common/image.hpp"
#include "shell/handle.hpp"

namespace shell::image {
namespace {

using Loader = SharedRef<RefWith<GdkPixbufLoader, &g_object_ref, &g_object_unref>>;
using Pixbuf = SharedRef<RefWith<GdkPixbuf, &g_object_ref, &g_object_unref>>;
using Error = UniqueHandle<CloseWith<GError*, &g_error_free>>;
using Buffer = UniqueHandle<CloseWith<gchar*, &g_free>>;

// Told the image's size before its pixels: the loader then decodes (or, for
// SVG, renders) at the fitted size instead of the full one.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer max_px) {
  const Size fitted = fit({width, height}, *static_cast<int*>(max_px));
  gdk_pixbuf_loader_set_size(loader, fitted.width, fitted.height);
}

std::string message(const Error& error, const char* fallback) {
  return error && error.get()->message ? error.get()->message : fallback;
}

}  // namespace

Result<std::vector<unsigned char>> to_png(const std::vector<unsigned char>& bytes, int max_px) {
  if (max_px < 1) return fail("image: no room for the picture");
  if (bytes.empty()) return fail("image: no bytes");
  // The module is chosen by the bytes, never by a name or a type the server gave.
  Loader loader = Loader::adopt(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &max_px);
  Error error;
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), error.put());
  // Closed even after a failed write, as the loader asks.
  Error close_error;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), close_error.put());
  if (!written) return fail("image: " + message(error, "not an image this system reads"));
  if (!closed) return fail("image: " + message(close_error, "not an image this system reads"));
  // The first frame of an animation.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return fail("image: not an image this system reads");

  Pixbuf picture = Pixbuf::share(decoded);
  int width = gdk_pixbuf_get_width(decoded), height = gdk_pixbuf_get_height(decoded);
  if (width < 1 || height < 1) return fail("image: empty picture");
  // A loader that took no size hint gave the full size.
  if (width > max_px || height > max_px) {
    const Size fitted = fit({width, height}, max_px);
    width = fitted.width;
    height = fitted.height;
    picture = Pixbuf::adopt(gdk_pixbuf_scale_simple(decoded, width, height, GDK_INTERP_BILINEAR));
    if (!picture) return fail("image: out of memory while scaling");
  }

  Buffer png;
  gsize size = 0;
  Error save_error;
  if (!gdk_pixbuf_save_to_buffer(picture.get(), png.put(), &size, "png", save_error.put(), nullptr))
    return fail("image: " + message(save_error, "could not write a PNG"));
  const auto* data = reinterpret_cast<const unsigned char*>(png.get());
  return std::vector<unsigned char>(data, data + size);
}

}  // namespace shell::image
