// The owner of a POSIX file descriptor. POSIX files only.
#pragma once

#include <unistd.h>

#include "shell/handle.hpp"

namespace shell {

using Fd = UniqueHandle<CloseWith<int, &::close, -1>>;

}  // namespace shell
