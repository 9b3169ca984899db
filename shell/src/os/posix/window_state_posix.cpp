// The window-state file on disk, the POSIX way: read whole, replaced by rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../../common/profile.hpp"
#include "../../common/window_state.hpp"
#include "shell/posix/fd.hpp"

namespace shell {
namespace {

std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<std::string> read_small_file(const std::string& path, std::size_t limit) {
  // Without blocking: a FIFO there would wait for a writer. Only a file is read.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return fail(error_text("cannot open " + path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + " is not a file");
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_text("cannot read " + path));
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > limit) return fail(path + " is too large");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Status write_file_atomically(const std::string& path, std::string_view content, const WriteHook& hook) {
  const auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size())
    return fail("no absolute file name: " + path);
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (auto made = prepare_private_folder(folder); !made) return made;

  // A name of its own (mode 0600): two copies saving at once must not write
  // into one file.
  std::string temporary = path + ".tmp.XXXXXX";
  Fd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return fail(error_text("cannot make a temporary file beside " + path));
  auto abandon = [&](std::string why) -> Status {
    file.reset();
    ::unlink(temporary.c_str());
    return fail(std::move(why));
  };

  const RawWrite raw = [fd = file.get()](std::string_view chunk) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(error_text("cannot write"));
      return static_cast<std::size_t>(n);
    }
  };
  while (!content.empty()) {
    auto n = hook ? hook(content, raw) : raw(content);
    if (!n) return abandon(n.error().message + " " + temporary);
    if (*n == 0) return abandon("nothing written to " + temporary);
    content.remove_prefix(std::min(*n, content.size()));
  }
  // The data is on disk before the name points at it.
  if (::fsync(file.get()) != 0) return abandon(error_text("cannot flush " + temporary));
  if (::close(file.release()) != 0) return abandon(error_text("cannot close " + temporary));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(error_text("cannot replace " + path));
  // And the rename itself survives a power cut.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace shell
