// The program's own fetch and image step on the real GTK shell: a cover from
// a loopback server through libsoup, decoded by gdk-pixbuf, and the cache
// folder the profile was given.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../update/loopback_server.hpp"
#include "shell/app.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(GtkFetch, ACoverComesThroughTheShellsClientAndCodec) {
  std::ifstream in(std::string(LUMORA_IMAGE_FIXTURES) + "/photo.jpg", std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(jpeg.empty());
  update_test::LoopbackServer server;
  server.route("/cover.jpg", {200, jpeg, {{"Content-Type", "image/jpeg"}}});
  server.route("/big", {200, std::string(4096, 'x'), {}});
  const fs::path root = fs::temp_directory_path() / ("lumora-fetch-test-" + std::to_string(::getpid()));
  fs::remove_all(root);

  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.test"};
  plan.app_pages_host = "lumora.localhost";
  plan.engine.profile_data_dir = (root / "data").string();
  plan.engine.profile_cache_dir = (root / "cache").string();
  plan.exit_when_last_window_closed = false;
  shell::Result<shell::FetchAnswer> cover = shell::fail("not run"), big = shell::fail("not run"),
                                    elsewhere = shell::fail("not run");
  shell::Result<std::vector<unsigned char>> png = shell::fail("not run");
  std::string cache;
  plan.setup = [&](shell::App& app) -> shell::Status {
    return app.start_thread([&] {
      cover = app.fetch({server.origin() + "/cover.jpg", 1 << 20, 15s});
      if (cover) png = app.image_to_png(cover->body, 512);
      big = app.fetch({server.origin() + "/big", 1000, 15s});
      elsewhere = app.fetch({"http://example.invalid/cover.jpg", 1 << 20, 15s});
      cache = app.cache_folder();
      app.exit(0);
    });
  };
  char arg0[] = "fetch_test";
  char* argv[] = {arg0, nullptr};
  auto status = shell::run(std::move(plan), 1, argv);
  fs::remove_all(root);
  ASSERT_TRUE(status) << status.error().message;

  ASSERT_TRUE(cover) << cover.error().message;
  EXPECT_EQ(cover->status, 200);
  EXPECT_EQ(std::string(cover->body.begin(), cover->body.end()), jpeg);
  const auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].headers.count("user-agent") ? seen[0].headers.at("user-agent") : "", "Lumora/1.5.3");

  ASSERT_TRUE(png) << png.error().message;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  ASSERT_TRUE(loader);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png->data(), png->size(), &error) && gdk_pixbuf_loader_close(loader, &error));
  GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 512);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 256);
  g_object_unref(loader);

  EXPECT_FALSE(big) << "over max_body";
  EXPECT_FALSE(elsewhere) << "plain http off this machine";
  EXPECT_EQ(server.count("/big"), 1u);
  EXPECT_EQ(cache, (root / "cache").string());
}

}  // namespace
