// Covers through gdk-pixbuf: each picture format the program takes becomes a
// PNG that decodes, at most 512 px with the aspect kept, its colours where
// they were; what is no picture fails. And the helper process they are
// decoded in: hostile pictures refused or cut short, its deadlines, and the
// program's end killing it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../../src/common/image.hpp"
#include "../images/hostile.hpp"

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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

shell::image::HelperLimits limits(std::chrono::milliseconds wall, int cpu_seconds) {
  shell::image::HelperLimits l;
  l.wall = wall;
  l.cpu_seconds = cpu_seconds;
  return l;
}

TEST(CoverHelper, PicturesConvertInTheHelperProcess) {
  const struct {
    const char* file;
    int width, height;
  } cases[] = {{"photo.jpg", 512, 256}, {"logo.svg", 512, 256}, {"wide.png", 4, 2}, {"tall.webp", 51, 512}};
  shell::StopSignal stop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto png = shell::image::to_png_in_helper(fixture(c.file), 512, stop);
    ASSERT_TRUE(png) << png.error().message;
    Decoded d;
    decode_png(*png, d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_TRUE(close_to(d.at(0.1, 0.1), red));
  }
}

TEST(CoverHelper, TheHelpersOwnErrorComesBack) {
  shell::StopSignal stop;
  const std::string page = "<!doctype html><title>Not found</title>";
  auto png = shell::image::to_png_in_helper(Bytes(page.begin(), page.end()), 512, stop);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message.rfind("image: ", 0), 0u) << png.error().message;
  EXPECT_EQ(png.error().message.find("decoder failed"), std::string::npos) << "an answer, not a crash: " << png.error().message;
}

// The covers: each small, each asking for gigabytes or minutes.
TEST(CoverHelper, HostilePicturesAreRefusedOrCutToTheirFirstFrame) {
  const struct {
    const char* what;
    Bytes bytes;
    const char* refused;  // what the refusal says; none: it converts
  } cases[] = {
      {"PNG declaring 30000²", hostile::png(30000, 30000), "30000x30000"},
      {"GIF declaring 30000²", hostile::gif(30000, 30000), "30000x30000"},
      {"WebP declaring 16000²", hostile::webp(16000, 16000), "16000x16000"},
      {"progressive JPEG of 100 000 scans", hostile::progressive_jpeg(2048, 2048, 100000), "scans"},
      {"animated WebP, 300 frames of 2000²", hostile::animated_webp(2000, 2000, 300), nullptr},
  };
  shell::StopSignal stop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    auto png = shell::image::to_png_in_helper(c.bytes, 512, stop);
    // Refused from the header, before any pixel: well within the deadline.
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(static_cast<bool>(png), !c.refused) << (png ? "converted" : png.error().message);
    if (!png) {
      if (c.refused) {
        EXPECT_NE(png.error().message.find(c.refused), std::string::npos) << png.error().message;
      }
      continue;
    }
    Decoded d;
    decode_png(*png, d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(d.width, 512);
    EXPECT_EQ(d.height, 512);
  }
}

TEST(CoverHelper, ADecodePastItsLimitsEndsThere) {
  const struct {
    const char* what;
    shell::image::HelperLimits limits;
    double at_least, at_most;
    const char* says;
  } cases[] = {
      {"the wall-clock deadline", limits(1500ms, 30), 1.5, 2.5, "too long"},
      {"the CPU time", limits(30s, 1), 0.9, 3.5, "CPU time"},
  };
  shell::StopSignal stop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    auto png = shell::image::to_png_in_helper(hostile::turbulent_svg(), 512, stop, c.limits);
    const double took = seconds_since(start);
    ASSERT_FALSE(png);
    EXPECT_NE(png.error().message.find(c.says), std::string::npos) << png.error().message;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
}

// The helpers this process started that are still there (zombies too).
std::vector<pid_t> helpers_of_this_process() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find(shell::image::helper::flag) != std::string::npos || state == 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

TEST(CoverHelper, TheProgramsEndKillsADecodeAtOnce) {
  shell::StopSignal stop;
  shell::Result<std::vector<unsigned char>> png = shell::fail("not run");
  Clock::time_point returned;
  std::thread cover([&] {
    png = shell::image::to_png_in_helper(hostile::turbulent_svg(), 512, stop, limits(30s, 30));
    returned = Clock::now();
  });
  std::vector<pid_t> running;
  for (auto until = Clock::now() + 10s; running.empty() && Clock::now() < until; std::this_thread::sleep_for(10ms))
    running = helpers_of_this_process();
  std::this_thread::sleep_for(300ms);  // well into the filter
  const auto asked = Clock::now();
  stop.request_stop();
  cover.join();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_LT(std::chrono::duration<double>(returned - asked).count(), 0.2);
  ASSERT_FALSE(png);
  EXPECT_NE(png.error().message.find("ending"), std::string::npos) << png.error().message;
  // Reaped, not left a zombie: the pid names no process now.
  errno = 0;
  EXPECT_EQ(::kill(running[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(helpers_of_this_process().empty());
  // And once stopped, no helper starts.
  EXPECT_FALSE(shell::image::to_png_in_helper(fixture("wide.png"), 512, stop));
  EXPECT_TRUE(helpers_of_this_process().empty());
}

}  // namespace
