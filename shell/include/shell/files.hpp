// Files the program keeps in a folder of its own (the songs' covers in the
// cache), handled without following links: a name in that folder that is a
// symbolic link, a junction, a FIFO or a device is never opened, written,
// touched or pruned through, so nothing planted there reaches another file.
// Paths are UTF-8. Any thread.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "shell/result.hpp"

namespace shell {

// What a name is, the name itself: a link (or junction, or any reparse point
// on Windows) is `other`, whatever it points at; so is a FIFO, a socket, a
// device, and a name whose kind cannot be read.
enum class FileKind { missing, regular, folder, other };

FileKind file_kind(const std::string& path);

// Makes the folder `path` when it is missing, its parents as needed, the
// folder itself private to the user (0700 on POSIX). Fails unless `path` is
// then a real folder of this user: a link to a folder is refused.
Status prepare_own_folder(const std::string& path);

// Writes `bytes` to a new regular file `path` (private to the user). Fails,
// without opening it, when the name exists in any form (a file, a link, a
// FIFO): O_CREAT|O_EXCL|O_NOFOLLOW on POSIX, CREATE_NEW on Windows. A file
// begun and not written whole is removed.
Status write_new_file(const std::string& path, std::span<const unsigned char> bytes);

// Sets the modification time of the regular file `path` to now. Fails for a
// link (which is not followed) and for anything but a regular file.
Status touch_file(const std::string& path);

// One name in a folder, as it is itself.
struct FolderEntry {
  std::string name;  // without the folder
  FileKind kind = FileKind::other;
  std::chrono::system_clock::time_point modified;  // its last write
};

// The names in the folder `path`, without "." and "..", not descending into
// subfolders. Fails when `path` is not a real folder (a link to one is refused).
Result<std::vector<FolderEntry>> list_folder(const std::string& path);

// Gives the regular file `from` the name `to` in the same folder, in one
// step, replacing a regular file of that name. Fails when `from` is not a
// regular file; a link in the place of `to` is replaced, never written through.
Status replace_file(const std::string& from, const std::string& to);

// `name` in `folder`, with the platform's separator.
std::string path_in(const std::string& folder, const std::string& name);

// Removes the name `path`: a link itself, never what it points at. Fails for
// a folder, and when there is nothing to remove.
Status remove_file(const std::string& path);

}  // namespace shell
