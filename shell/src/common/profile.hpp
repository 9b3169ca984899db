// Making the engine's profile folders.
#pragma once

#include <string>

#include "shell/result.hpp"

namespace shell {

// Makes `path` (and its parents) when missing; the folder itself is private to
// this user (0700 on Unix). Fails when it is not a folder we own and can write.
Status prepare_private_folder(const std::string& path);

}  // namespace shell
