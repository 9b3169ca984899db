// The owner of a Windows kernel handle (files, pipes, events, processes,
// tokens). Windows files only.
#pragma once

#include <windows.h>

#include "shell/handle.hpp"

namespace shell::win32 {

// Null when empty: INVALID_HANDLE_VALUE is no constant, see file_handle.
using Handle = UniqueHandle<CloseWith<HANDLE, &CloseHandle, nullptr>>;

// CreateFile and CreateNamedPipe say "none" with INVALID_HANDLE_VALUE.
inline Handle file_handle(HANDLE h) { return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

}  // namespace shell::win32
