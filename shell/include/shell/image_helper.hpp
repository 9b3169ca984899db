// Covers are decoded in a short-lived process of the program itself, under
// hard limits (App::image_to_png): every program that may call image_to_png
// starts with helper_main.
#pragma once

#include <optional>

namespace shell::image {

// First thing in main, before GTK or COM are set up. When this process was
// started as the image helper, decodes the picture on stdin to a PNG on
// stdout and gives the exit code to end with; otherwise nothing.
std::optional<int> helper_main(int argc, char** argv);

}  // namespace shell::image
