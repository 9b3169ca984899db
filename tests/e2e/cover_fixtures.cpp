// Writes the hostile covers of shell/tests/images/hostile.hpp into a folder,
// for covers.test.mjs to serve.
#include <cstdio>
#include <fstream>
#include <string>

#include "hostile.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cover_fixtures FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const struct {
    const char* name;
    hostile::Bytes bytes;
  } files[] = {
      {"huge.png", hostile::png(30000, 30000)},
      {"huge.gif", hostile::gif(30000, 30000)},
      {"huge.webp", hostile::webp(16000, 16000)},
      {"animated.webp", hostile::animated_webp(2000, 2000, 300)},
      {"scans.jpg", hostile::progressive_jpeg(2048, 2048, 100000)},
      {"turbulent.svg", hostile::turbulent_svg()},
      {"ordinary.png", hostile::png(640, 640)},
  };
  for (const auto& f : files) {
    std::ofstream out(folder + "/" + f.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    if (!out) return 1;
  }
  return 0;
}
