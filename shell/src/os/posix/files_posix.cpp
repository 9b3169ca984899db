// The cache's own files, the POSIX way: every call names the file by the
// name itself (lstat, O_NOFOLLOW, fstatat with AT_SYMLINK_NOFOLLOW).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "../../common/profile.hpp"
#include "shell/files.hpp"
#include "shell/posix/fd.hpp"

namespace shell {
namespace {

std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

FileKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::folder;
  return FileKind::other;
}

std::chrono::system_clock::time_point modified_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileKind file_kind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? FileKind::missing : FileKind::other;
  return kind_of(st);
}

Status prepare_own_folder(const std::string& path) { return prepare_private_folder(path); }

Status write_new_file(const std::string& path, std::span<const unsigned char> bytes) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (file.get() < 0) return fail(error_text("cannot make " + path));
  auto abandon = [&](std::string why) -> Status {
    file.reset();
    ::unlink(path.c_str());
    return fail(std::move(why));
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(error_text("cannot write " + path));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (::close(file.release()) != 0) return abandon(error_text("cannot close " + path));
  return {};
}

Status touch_file(const std::string& path) {
  // Opened without blocking, so that a FIFO there waits for no writer; then
  // known to be a file before its time changes.
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return fail(error_text("cannot open " + path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + " is not a file");
  if (::futimens(file.get(), nullptr) != 0) return fail(error_text("cannot touch " + path));
  return {};
}

Result<std::vector<FolderEntry>> list_folder(const std::string& path) {
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return fail(error_text("cannot open the folder " + path));
  const int fd = folder.get();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) return fail(error_text("cannot read the folder " + path));
  (void)folder.release();  // closedir closes it
  std::vector<FolderEntry> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(error_text("cannot read the folder " + path));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry e{name, FileKind::other, {}};
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.kind = kind_of(st);
      e.modified = modified_of(st);
    } else if (errno == ENOENT) {
      continue;  // gone meanwhile
    }
    out.push_back(std::move(e));
  }
  return out;
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(error_text("cannot remove " + path));
  return {};
}

Status replace_file(const std::string& from, const std::string& to) {
  if (file_kind(from) != FileKind::regular) return fail(from + " is not a file");
  // rename() replaces the name `to` itself: a link there is not followed.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("cannot rename " + from + ": " + std::strerror(errno));
  return {};
}

std::string path_in(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.ends_with('/')) return folder + name;
  return folder + "/" + name;
}

}  // namespace shell
