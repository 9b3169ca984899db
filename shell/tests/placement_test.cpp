// A window without a place is centred on an area; one too large for it keeps
// its top-left corner inside.
#include "../src/common/placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::Point;
using shell::Rect;
using shell::Size;

TEST(Placement, CentredInTheAreaOrAtItsCornerWhenTooLarge) {
  struct Row {
    const char* what;
    Rect area;
    Size window;
    Point expected;
  };
  const std::vector<Row> rows = {
      {"smaller", {{0, 0}, {1280, 1024}}, {320, 200}, {480, 412}},
      {"odd leftover goes right and below", {{0, 0}, {1280, 1024}}, {321, 201}, {479, 411}},
      {"exactly the area", {{0, 0}, {1280, 1024}}, {1280, 1024}, {0, 0}},
      {"work area below a top panel", {{0, 40}, {1920, 1040}}, {400, 300}, {760, 410}},
      {"area left of and above the origin", {{-1600, -200}, {1600, 900}}, {600, 400}, {-1100, 50}},
      {"wider than the area", {{0, 40}, {1024, 728}}, {1400, 300}, {0, 254}},
      {"taller than the area", {{0, 0}, {1024, 728}}, {400, 900}, {312, 0}},
      {"larger both ways, area not at the origin", {{100, 30}, {800, 600}}, {1000, 700}, {100, 30}},
      {"no size yet", {{0, 0}, {1280, 1024}}, {0, 0}, {640, 512}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Point got = shell::centred_in(row.area, row.window);
    EXPECT_EQ(got.x, row.expected.x);
    EXPECT_EQ(got.y, row.expected.y);
  }
}

}  // namespace
