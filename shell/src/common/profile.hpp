// Making the engine's profile folders.
#pragma once

#include <string>

#include "shell/result.hpp"

namespace shell {

// Makes `path` (and its parents) when missing; the folder itself is private to
// this user (0700 on Unix). Fails when it is not a folder we own and can write.
Status prepare_private_folder(const std::string& path);

#ifdef _WIN32
// Removes `path` and what it holds without following a link: a reparse point
// (junction, symbolic link), `path` itself included, is removed as the link,
// never entered. What cannot be removed (held, or a link that will not go)
// stays.
void remove_without_following(const std::wstring& path);

// A real folder at `path` for this run's temporary profile, what an earlier
// run left there removed first (without following links). When something
// there is not a plain folder of ours after that (a link that would not go),
// a new folder beside it with a name of its own. Empty when none can be made.
std::wstring fresh_temporary_folder(const std::wstring& path);
#endif

}  // namespace shell
