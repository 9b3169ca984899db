// Covers through gdk-pixbuf: each picture format the program takes becomes a
// PNG that decodes, at most 512 px with the aspect kept, its colours where
// they were; what is no picture fails.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../src/common/image.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(LUMORA_IMAGE_FIXTURES) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Decoded {
  int width = 0, height = 0;
  // Red, green, blue at a point.
  std::array<int, 3> at(double fx, double fy) const {
    const int x = std::min(width - 1, static_cast<int>(fx * width)), y = std::min(height - 1, static_cast<int>(fy * height));
    const guchar* p = pixels + y * stride + x * channels;
    return {p[0], p[1], p[2]};
  }
  const guchar* pixels = nullptr;
  int stride = 0, channels = 0;
  GdkPixbuf* keep = nullptr;
  ~Decoded() {
    if (keep) g_object_unref(keep);
  }
};

// The PNG read back, as PNG only: a loader for that one type.
void decode_png(const Bytes& png, Decoded& out) {
  ASSERT_GE(png.size(), 8u);
  ASSERT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  ASSERT_TRUE(loader);
  const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string message = error ? error->message : "?";
    g_clear_error(&error);
    g_object_unref(loader);
    FAIL() << message;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  out.keep = GDK_PIXBUF(g_object_ref(pixbuf));
  g_object_unref(loader);
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  out.pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.stride = gdk_pixbuf_get_rowstride(pixbuf);
  out.channels = gdk_pixbuf_get_n_channels(pixbuf);
}

bool close_to(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 40) return false;
  return true;
}

constexpr std::array<int, 3> red{255, 0, 0}, blue{0, 0, 255};

TEST(CoverImages, EachFormatBecomesAPngOfAtMost512Px) {
  struct Case {
    const char* file;
    int width, height;
    // Where red and blue must be, as fractions of the picture.
    double red_x, red_y, blue_x, blue_y;
  } cases[] = {
      {"wide.png", 4, 2, 0.1, 0.5, 0.9, 0.5},       // small: kept as it is, never scaled up
      {"photo.jpg", 512, 256, 0.1, 0.5, 0.9, 0.5},  // 600 × 300
      {"logo.svg", 512, 256, 0.1, 0.5, 0.9, 0.5},   // 1000 × 500, drawn at the fitted size
      {"tall.webp", 51, 512, 0.5, 0.1, 0.5, 0.9},   // 100 × 1000
      {"small.gif", 8, 8, 0.5, 0.5, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes input = fixture(c.file);
    ASSERT_FALSE(input.empty());
    auto png = shell::image::to_png(input, 512);
    ASSERT_TRUE(png) << png.error().message;
    Decoded d;
    decode_png(*png, d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_TRUE(close_to(d.at(c.red_x, c.red_y), red));
    if (c.blue_x >= 0) {
      EXPECT_TRUE(close_to(d.at(c.blue_x, c.blue_y), blue));
    }
  }
}

TEST(CoverImages, TheLimitIsTheCallersAndTheLongerSideFitsIt) {
  auto png = shell::image::to_png(fixture("photo.jpg"), 64);
  ASSERT_TRUE(png) << png.error().message;
  Decoded d;
  decode_png(*png, d);
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 32);
}

TEST(CoverImages, WhatIsNoPictureFails) {
  const Bytes photo = fixture("photo.jpg");
  const std::string page = "<!doctype html><title>Not found</title>";
  const Bytes cases[] = {
      Bytes(page.begin(), page.end()),
      Bytes(photo.begin(), photo.begin() + 40),  // cut short
      Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0},
      Bytes(),
  };
  for (const auto& bytes : cases) EXPECT_FALSE(shell::image::to_png(bytes, 512)) << bytes.size() << " bytes";
  EXPECT_FALSE(shell::image::to_png(photo, 0)) << "no room";
}

}  // namespace
