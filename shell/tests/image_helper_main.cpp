// The main of a test program that decodes through App::image_to_png: it is
// started again as its own image helper.
#include <gtest/gtest.h>

#include "shell/image_helper.hpp"

int main(int argc, char** argv) {
  if (auto code = shell::image::helper_main(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
