// Launch at login on Linux: the XDG autostart entry, written in a private
// XDG_CONFIG_HOME. GIO reads the entries back as a desktop would.
#include <gio/gdesktopappinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

#include "../src/common/autostart.hpp"

namespace {

namespace fs = std::filesystem;
namespace as = shell::autostart;

const std::string id = "com.lumora.autostart-test";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// The program GIO (and so the desktop) starts for an entry, or "" when it
// refuses the entry. (g_app_info_get_executable cuts at the first blank,
// quoted or not: GIO launches by parsing Exec as below.)
std::string gio_program(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return {};
  std::string out;
  char* exec = g_desktop_app_info_get_string(info, "Exec");
  int argc = 0;
  char** argv = nullptr;
  if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc > 0) out = argv[0];
  g_strfreev(argv);
  g_free(exec);
  g_object_unref(info);
  return out;
}

class AutostartPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    as::set_exe_link_source({});
    fs::remove_all(root_);
  }
  // This program's path as /proc/self/exe would give it.
  void exe_link(const std::string& link) {
    as::set_exe_link_source([link]() -> shell::Result<std::string> { return link; });
  }
  // An executable file (or, with `mode` 0, a folder) at `p`.
  static void make_program(const fs::path& p, unsigned mode = 0755) {
    fs::create_directories(p.parent_path());
    if (mode == 0) {
      fs::create_directory(p);
      return;
    }
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  fs::path entry() const { return root_ / "config/autostart" / (id + ".desktop"); }
  fs::path root_;
};

TEST_F(AutostartPosix, EnableDisableRoundTrip) {
  EXPECT_FALSE(*as::is_enabled(id));
  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, true));
  EXPECT_TRUE(*as::is_enabled(id));
  EXPECT_EQ(read(entry()), *as::desktop_entry("Lumora", self(), {"--minimized"}));
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(gio_program(entry()), self());
  // The write leaves nothing else behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry().string() + "'").c_str()), 0);
  }

  // Enabling again replaces the entry whole.
  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, true));
  EXPECT_TRUE(*as::is_enabled(id));

  // The user (or a desktop's settings) switched it off.
  std::ofstream(entry(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(*as::is_enabled(id));

  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(*as::is_enabled(id));
  EXPECT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, false));
}

TEST_F(AutostartPosix, ARelativeConfigHomeFallsBackToHome) {
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ASSERT_TRUE(as::set_enabled("Lumora", id, {}, true));
  EXPECT_TRUE(fs::exists(root_ / "home/.config/autostart" / (id + ".desktop")));
  EXPECT_TRUE(*as::is_enabled(id));
  ::unsetenv("HOME");
  EXPECT_FALSE(as::set_enabled("Lumora", id, {}, true));
  EXPECT_FALSE(as::is_enabled(id));
}

TEST_F(AutostartPosix, AnEntryOfAnotherProgramIsNotOurs) {
  fs::create_directories(entry().parent_path());
  std::ofstream(entry()) << *as::desktop_entry("Lumora", "/usr/bin/lumora-elsewhere", {"--minimized"});
  EXPECT_FALSE(*as::is_enabled(id));
  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, true));
  EXPECT_TRUE(*as::is_enabled(id));
}

TEST_F(AutostartPosix, AProgramPathWithSpacesAndSpecialCharacters) {
  // A copy of this test program in such a folder registers itself. (No '%':
  // GIO looks the program up before it undoes the doubled '%'.)
  const fs::path dir = root_ / "My Apps & $HOME's \"new\"";
  fs::create_directories(dir);
  const fs::path copy = dir / "lumora test";
  fs::copy_file(self(), copy);
  auto run_copy = [&](const char* what) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(copy.c_str(), copy.c_str(), what, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(run_copy("--enable"), 0);
  EXPECT_EQ(gio_program(entry()), copy.string());
  // Quoted, '$' and the quotes escaped, and the backslashes escaped again.
  EXPECT_NE(read(entry()).find("\nExec=\"" + root_.string() +
                               "/My Apps & \\\\$HOME's \\\\\"new\\\\\"/lumora test\" --minimized\n"),
            std::string::npos)
      << read(entry());
  EXPECT_EQ(run_copy("--enabled"), 0);
  EXPECT_FALSE(*as::is_enabled(id));  // this program is not that copy
}

// After an in-place upgrade /proc/self/exe names the replaced file with
// " (deleted)" after it. The new file at the same path is this program when
// it is there and executable; otherwise there is no path to start, and both
// the check and the switch fail rather than tell a wrong state.
TEST_F(AutostartPosix, AfterAnInPlaceUpgradeTheProgramIsTheNewFileAtItsPath) {
  const fs::path program = root_ / "bin/lumora";
  make_program(program);
  exe_link(program.string());
  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, true));
  const std::string written = read(entry());

  exe_link(program.string() + " (deleted)");
  auto on = as::is_enabled(id);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(*on) << "the entry written before the upgrade still starts the program";
  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, true));
  EXPECT_EQ(read(entry()), written);
  EXPECT_EQ(gio_program(entry()), program.string());

  const struct {
    const char* what;
    fs::path path;
    unsigned mode;  // 0: a folder; otherwise the file's mode; absent when the path is not made
    bool made;
  } gone[] = {
      {"removed", root_ / "bin/removed", 0755, false},
      {"not executable", root_ / "bin/data", 0644, true},
      {"a folder", root_ / "bin/folder", 0, true},
  };
  for (const auto& c : gone) {
    SCOPED_TRACE(c.what);
    if (c.made) make_program(c.path, c.mode);
    exe_link(c.path.string() + " (deleted)");
    EXPECT_FALSE(as::is_enabled(id));
    EXPECT_FALSE(as::set_enabled("Lumora", id, {"--minimized"}, true));
    EXPECT_EQ(read(entry()), written) << "the good entry stays";
  }
  // A name that merely ends so, and is there, is taken as it is.
  const fs::path odd = root_ / "bin/odd (deleted)";
  make_program(odd);
  exe_link(odd.string());
  ASSERT_TRUE(as::set_enabled("Lumora", id, {}, true));
  EXPECT_EQ(gio_program(entry()), odd.string());
}

// A path the desktop cannot start from an Exec line: GIO looks the program up
// before it undoes a doubled '%', and a desktop entry is UTF-8. No entry is
// written and the switch stays off.
TEST_F(AutostartPosix, AProgramPathTheDesktopCannotStartIsRefused) {
  for (const std::string name : {"100%/lumora", "%u/lumora", "caf\xe9/lumora", "bad\xed\xa0\x80/lumora"}) {
    SCOPED_TRACE(name);
    const fs::path program = root_ / name;
    make_program(program);
    exe_link(program.string());
    EXPECT_FALSE(as::set_enabled("Lumora", id, {"--minimized"}, true));
    EXPECT_FALSE(fs::exists(entry()));
    // Nor is an entry someone else wrote for it counted as on.
    fs::create_directories(entry().parent_path());
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nName=Lumora\nExec=" << program.string() << "\n";
    EXPECT_FALSE(as::is_enabled(id).value_or(false));
    fs::remove(entry());
  }
}

// A FIFO in place of the entry would block a plain open until a writer came:
// the check returns at once and counts it as no entry, and the switch
// replaces it.
TEST_F(AutostartPosix, AFifoInPlaceOfTheEntryDoesNotBlock) {
  fs::create_directories(entry().parent_path());
  ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0);
  auto check = std::async(std::launch::async, [] { return as::is_enabled(id); });
  if (check.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    // Lets the blocked open go, so the test ends.
    const int writer = ::open(entry().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "the check blocked on the FIFO";
  }
  auto on = check.get();
  EXPECT_FALSE(on.value_or(true));
  ASSERT_TRUE(as::set_enabled("Lumora", id, {"--minimized"}, true));
  EXPECT_TRUE(fs::is_regular_file(entry()));
  EXPECT_TRUE(*as::is_enabled(id));
}

}  // namespace

int main(int argc, char** argv) {
  // The copy's side of AProgramPathWithSpacesAndSpecialCharacters.
  if (argc == 2 && std::string(argv[1]) == "--enable")
    return as::set_enabled("Lumora", id, {"--minimized"}, true) ? 0 : 1;
  if (argc == 2 && std::string(argv[1]) == "--enabled") return as::is_enabled(id).value_or(false) ? 0 : 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
