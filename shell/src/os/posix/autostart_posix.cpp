// Launch at login, the XDG way: an entry in $XDG_CONFIG_HOME/autostart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "../../common/autostart.hpp"
#include "shell/posix/fd.hpp"

namespace shell::autostart {
namespace {

Result<std::string> autostart_folder() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  if (v && v[0] == '/') return std::string(v) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/autostart";
  return fail("no configuration folder (HOME is not set)");
}

Result<std::string> entry_path(const std::string& identifier) {
  if (!safe_identifier(identifier)) return fail("the identifier cannot name a file");
  auto folder = autostart_folder();
  if (!folder) return folder;
  return *folder + "/" + identifier + ".desktop";
}

Result<std::string> read_exe_link() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return fail("cannot find this program's path");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

ExeLinkSource& exe_link_source() {
  static ExeLinkSource source;
  return source;
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The absolute path of this program. Once a package manager has replaced the
// file, the link names the old one with " (deleted)" after it; the new file
// at that path is the program to start, when it is there.
Result<std::string> own_program() {
  auto link = exe_link_source() ? exe_link_source()() : read_exe_link();
  if (!link) return link;
  constexpr std::string_view deleted = " (deleted)";
  if (link->ends_with(deleted) && !executable_file(*link)) {
    link->resize(link->size() - deleted.size());
    if (!executable_file(*link)) return fail("this program's file was removed");
  }
  return link;
}

// Makes the folder and its missing parents, private as XDG folders are.
Status make_folders(const std::string& path) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("cannot make " + part + ": " + std::strerror(errno));
    if (at == std::string::npos) return {};
  }
}

}  // namespace

void set_exe_link_source(ExeLinkSource source) { exe_link_source() = std::move(source); }

Result<bool> is_enabled(const std::string& identifier) {
  auto path = entry_path(identifier);
  if (!path) return fail(path.error().message);
  auto program = own_program();
  if (!program) return fail(program.error().message);
  // Without blocking: a FIFO there would wait for a writer.
  Fd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail("cannot read " + *path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail("cannot read " + *path + ": " + std::strerror(errno));
  // Only a file is an entry the desktop reads.
  if (!S_ISREG(st.st_mode)) return false;
  // An entry is a few lines; a huge file is not ours.
  std::string text;
  char buf[4096];
  while (text.size() <= 64 * 1024) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + *path + ": " + std::strerror(errno));
    if (n == 0) return desktop_entry_enabled(text, *program);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

Status set_enabled(const std::string& product_name, const std::string& identifier, const std::vector<std::string>& args,
                   bool enabled) {
  auto path = entry_path(identifier);
  if (!path) return fail(path.error().message);
  if (!enabled) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return fail("cannot remove " + *path + ": " + std::strerror(errno));
    return {};
  }
  auto program = own_program();
  if (!program) return fail(program.error().message);
  auto entry = desktop_entry(product_name, *program, args);
  if (!entry) return fail(entry.error().message);
  const std::string folder = path->substr(0, path->rfind('/'));
  if (auto made = make_folders(folder); !made) return made;

  // A whole entry or none: the desktop may read the folder at any moment.
  std::string temp = folder + "/." + identifier + ".desktop.XXXXXX";
  Fd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (file.get() < 0) return fail("cannot write in " + folder + ": " + std::strerror(errno));
  bool ok = ::fchmod(file.get(), 0644) == 0;
  for (std::size_t at = 0; ok && at < entry->size();) {
    const ssize_t n = ::write(file.get(), entry->data() + at, entry->size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(file.get()) == 0;
  const int saved = errno;
  ok = ::close(file.release()) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path->c_str()) != 0) {
    const std::string why = std::strerror(ok ? errno : saved);
    ::unlink(temp.c_str());
    return fail("cannot write " + *path + ": " + why);
  }
  return {};
}

}  // namespace shell::autostart
