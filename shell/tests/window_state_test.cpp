// The window-state facility: the file's format, what a damaged or hostile file
// reads as, the restore of a window, the capture at exit and the save that
// survives a crash.
#include "../src/common/window_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "fake_app.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Monitor;
using shell::Point;
using shell::Rect;
using shell::SavedWindow;
using shell::Size;
using shell::WindowStateTable;
using shell::testing::FakeApp;

// A file that is missing or cannot be opened gives the same empty string as an empty file, so
// tests that compare whole contents see both as a mismatch rather than an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders itself and overwrites in place, without going through the facility's
// own save. The stream is a temporary, so the text is flushed and closed before the function
// returns.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh folder per test, removed afterwards.
class StateFolder : public ::testing::Test {
 protected:
  // The folder's name depends only on the suite and test names, so a second process running the
  // same test works in the same folder; the death test below relies on that. What an earlier
  // aborted run left is removed first. The folder of file_ is deliberately not made here: the
  // first save has to make it.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (auto& c : name)
      if (c == '/') c = '_';
    // A slash, as in the names of parameterized tests, would otherwise add a folder level.
    dir_ = fs::path(::testing::TempDir()) / ("lumora_state_" + name);
    fs::remove_all(dir_);
    file_ = dir_ / "com.lumora.desktop" / ".window-state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What else stands beside the state file: temporary files of saves.
  std::vector<fs::path> beside_the_file() const {
    // The error code overload keeps a missing folder from throwing; the list is then simply empty.
    // The order of the entries is whatever the file system gives, so compare lists only when they
    // hold at most one path.
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file_.parent_path(), ec))
      if (e.path() != file_) out.push_back(e.path());
    return out;
  }

  fs::path dir_, file_;
};

// The members stand in the order the file writes them: width, height, x, y, prev_x, prev_y,
// maximized, visible, decorated, fullscreen.
const SavedWindow main_entry{1024, 700, -1900, 20, -1900, 20, false, true, true, false};
// Differs from main_entry in every member, and its x, y differ from prev_x, prev_y, so a reader or
// writer that mixes up two positions or swaps the two entries fails the comparisons.
const SavedWindow mini_entry{300, 120, 1600, 900, 1500, 800, true, false, false, true};

TEST(WindowStateFormat, PrettyTextWithTheTenMembersInOrderAndBack) {
  const WindowStateTable table{{"main", main_entry}, {"mini", mini_entry}};
  const std::string expected = R"({
  "main": {
    "width": 1024,
    "height": 700,
    "x": -1900,
    "y": 20,
    "prev_x": -1900,
    "prev_y": 20,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  },
  "mini": {
    "width": 300,
    "height": 120,
    "x": 1600,
    "y": 900,
    "prev_x": 1500,
    "prev_y": 800,
    "maximized": true,
    "visible": false,
    "decorated": false,
    "fullscreen": true
  }
})";
  // Compared byte for byte: two-space indents, "main" before "mini", and no newline after the last
  // brace. Parsing the same literal then checks the reader against fixed text and not just against
  // the writer's own output.
  EXPECT_EQ(shell::format_window_state(table), expected);
  EXPECT_EQ(shell::parse_window_state(expected), table);
  EXPECT_EQ(shell::format_window_state({}), "{}");
}

// Each case puts one bad entry beside a sound one: the bad one reads as
// absent, the sound one survives.
TEST(WindowStateFormat, DamagedAndHostileEntriesReadAsAbsent) {
  const std::string good = R"("good": {"width": 800, "height": 600, "x": 1, "y": 2, "prev_x": 1, "prev_y": 2,
      "maximized": false, "visible": true, "decorated": true, "fullscreen": false})";
  // The members of a sound entry with one of them replaced.
  auto with = [](const std::string& key, const std::string& value) {
    // The value goes in as raw JSON text, so "\"800\"" becomes a string and "1" a number. An empty
    // value leaves the member out; the key must then not be the first one, "width", because the
    // step that drops a member takes back a separator.
    std::string out = "{";
    const std::pair<const char*, const char*> members[] = {
        {"width", "800"},       {"height", "600"},   {"x", "10"},         {"y", "20"},         {"prev_x", "10"},
        {"prev_y", "20"},       {"maximized", "false"}, {"visible", "true"}, {"decorated", "true"}, {"fullscreen", "false"}};
    for (const auto& [k, v] : members) {
      if (out.size() > 1) out += ", ";
      // With "height" dropped, out is {"width": 800 plus the comma and space just added. Both
      // characters are removed again, and the next member adds its own separator.
      if (key == k && value.empty()) {
        out.pop_back();
        out.pop_back();
        continue;
      }
      out += std::string("\"") + k + "\": " + (key == k ? value : v);
    }
    return out + "}";
  };
  // The range cases sit just past a limit. 4294967296 is 2^32 and would become 0 if cut to 32
  // bits; 2147483648 would wrap to a negative x. A y of -1000001 is refused, while the x of
  // -1000000 further down is kept.
  struct Case {
    const char* what;
    std::string bad;
  } cases[] = {
      {"not an object", "5"},
      {"a member missing", with("height", "")},
      {"a size as text", with("width", "\"800\"")},
      {"a flag as a number", with("maximized", "1")},
      {"a position with a fraction", with("x", "1.5")},
      {"a position as null", with("prev_y", "null")},
      {"a width beyond 32 bits", with("width", "4294967296")},
      {"a number beyond 64 bits", with("height", "99999999999999999999999")},
      {"a negative width", with("width", "-1")},
      {"an x beyond 32 bits", with("x", "2147483648")},
      {"an x below 32 bits", with("x", "-2147483649")},
      {"a zero width", with("width", "0")},
      {"an absurd width", with("width", "100001")},
      {"an absurd place", with("y", "-1000001")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto table = shell::parse_window_state("{" + good + ", \"bad\": " + c.bad + "}");
    // Without this check a reader that threw away the whole text for one bad entry would pass as
    // well, since "bad" would be absent then too.
    EXPECT_EQ(table.count("good"), 1u);
    EXPECT_EQ(table.count("bad"), 0u);
  }

  // Sound but unusual: kept.
  EXPECT_EQ(shell::parse_window_state("{\"w\": " + with("x", "-1000000") + "}").at("w").x, -1000000);
  // The insert at index 1 puts an unknown member right after the opening brace, giving {"later":
  // [1], "width": 800, ... A member this reader does not know must not cost the entry.
  EXPECT_EQ(shell::parse_window_state("{\"w\": " + with("fullscreen", "true").insert(1, "\"later\": [1], ") + "}")
                .count("w"),
            1u);
  // The all-default record has to survive writing and reading, because the restore treats it as no
  // entry at all. If the reader dropped it, at() would throw and fail the test.
  const auto defaults = shell::parse_window_state(shell::format_window_state({{"w", SavedWindow{}}}));
  EXPECT_TRUE(defaults.at("w").is_default());
}

TEST(WindowStateFormat, TextThatIsNotAStateObjectIsAnEmptyTable) {
  const std::string whole = shell::format_window_state({{"main", main_entry}});
  // The cut texts lack their second half or just the final brace. The text with a NUL inside needs
  // its explicit length of 11, since a plain const char* would end at the NUL, after 9 characters.
  const std::string cases[] = {"", "not json", whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() - 1),
                               "[]", "null", "\"main\"", std::string("{\"main\": \0}", 11), "{\"main\": {}} trailing",
                               // A number no double holds: the reader refuses the whole text.
                               "{\"main\": {\"width\": 1e400}}"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(shell::parse_window_state(text).empty());
  }
}

using WindowStateFile = StateFolder;

TEST_F(WindowStateFile, MissingUnreadableOrOversizedFilesReadAsEmpty) {
  EXPECT_TRUE(shell::load_window_state((dir_ / "none.json").string()).empty());
  // A folder exists and on POSIX can even be opened for reading; only the read itself fails. That
  // has to end as an empty table too.
  fs::create_directories(dir_ / "a folder");
  EXPECT_TRUE(shell::load_window_state((dir_ / "a folder").string()).empty());
  // A sound table padded past the size a state file can have.
  write_text(dir_ / "big.json", shell::format_window_state({{"main", main_entry}}) + std::string(2 << 20, ' '));
  // 2 << 20 is 2,097,152 spaces. Blanks after the closing brace are valid JSON, so only the size
  // can make this empty; the same table without them loads just below.
  EXPECT_TRUE(shell::load_window_state((dir_ / "big.json").string()).empty());
  write_text(dir_ / "ok.json", shell::format_window_state({{"main", main_entry}}));
  EXPECT_EQ(shell::load_window_state((dir_ / "ok.json").string()).at("main"), main_entry);
}

// A save that fails part-way, or a process that dies part-way, leaves the
// old file whole: the new content only ever takes the file's name complete.
TEST_F(WindowStateFile, AFailedWriteLeavesTheOldFileWhole) {
  const std::string old_text = shell::format_window_state({{"main", main_entry}});
  // Neither file_ nor its folder exists yet, so this save also has to make the folder.
  ASSERT_TRUE(shell::write_file_atomically(file_.string(), old_text));
  // "main" holds a different entry here than in old_text, so loading "main" tells which of the two
  // saves the file contains.
  const std::string new_text = shell::format_window_state({{"main", mini_entry}, {"mini", main_entry}});

  // The cut-offs are before the first byte, after one byte, halfway, and one byte short of the
  // end, where only the closing brace is missing.
  for (std::size_t after : {std::size_t{0}, std::size_t{1}, new_text.size() / 2, new_text.size() - 1}) {
    SCOPED_TRACE(after);
    std::size_t written = 0;
    // Stands between the save and the platform's write. With after = 1 the first call passes on
    // one byte and reports 1, the save comes back with the rest, and the second call fails. With
    // after = 0 the first call fails already.
    auto disk_full = [&](std::string_view chunk, const shell::RawWrite& write) -> shell::Result<std::size_t> {
      // Has to come before the subtraction below: both counts are unsigned, so after - written
      // must not go below zero.
      if (written >= after) return shell::fail("no space left");
      auto n = write(chunk.substr(0, after - written));
      // Adds what the platform's write reports as written, which may be less than was asked.
      if (n) written += *n;
      return n;
    };
    EXPECT_FALSE(shell::write_file_atomically(file_.string(), new_text, disk_full));
    EXPECT_EQ(read_text(file_), old_text);
    EXPECT_EQ(shell::load_window_state(file_.string()).at("main"), main_entry);
    // A failed save, unlike a process that dies, still gets to clean up: its temporary file must
    // be gone.
    EXPECT_TRUE(beside_the_file().empty());
  }

  // Short writes of the platform are carried on to the end.
  auto one_byte = [](std::string_view chunk, const shell::RawWrite& write) { return write(chunk.substr(0, 1)); };
  // Needs one call for each byte of new_text. A save that took the first short count as the end
  // would leave one byte; one that did not move on by that count would repeat the first byte.
  ASSERT_TRUE(shell::write_file_atomically(file_.string(), new_text, one_byte));
  EXPECT_EQ(read_text(file_), new_text);
}

// Two copies saving at once (no runtime folder, so each runs alone): each
// save goes through a temporary file of its own, so the file is always one
// whole save or the other, to a reader at any moment and at the end.
TEST_F(WindowStateFile, TwoSavesAtOnceNeverLeaveAnUnreadableFile) {
  // The lengths differ on purpose, three entries against one. If the short text were written over
  // the long one in place, the tail of the long one would remain and match neither.
  const std::string texts[] = {
      shell::format_window_state({{"main", main_entry}, {"mini", mini_entry}, {"third", main_entry}}),
      shell::format_window_state({{"mini", main_entry}}),
  };
  // The file must exist before the reader starts, because read_text gives "" for a missing file
  // and that would be counted as mixed.
  ASSERT_TRUE(shell::write_file_atomically(file_.string(), texts[0]));
  std::atomic<bool> saving{true};
  std::atomic<int> failed{0}, mixed{0};
  auto saver = [&](const std::string& text) {
    // Failures are only counted here, by an atomic shared by both savers, and judged on the main
    // thread once they have been joined.
    for (int i = 0; i < 300; ++i)
      if (!shell::write_file_atomically(file_.string(), text)) ++failed;
  };
#ifndef _WIN32
  // (Windows refuses to replace a file a reader holds open: read at the end only.)
  std::thread reader([&] {
    while (saving) {
      const std::string now = read_text(file_);
      // Any content other than one of the two whole texts counts, including an empty file or a
      // half-written one.
      if (now != texts[0] && now != texts[1]) ++mixed;
    }
  });
#endif
  std::thread a(saver, texts[0]), b(saver, texts[1]);
  a.join();
  b.join();
  // Must come before the reader is joined: its loop ends only on this flag, so the join would
  // otherwise wait for ever.
  saving = false;
#ifndef _WIN32
  reader.join();
  EXPECT_EQ(failed, 0);
#endif
  // Without the reader thread, on Windows, this stays 0 by itself; the checks of the final file
  // carry the test there.
  EXPECT_EQ(mixed, 0);
  const std::string last = read_text(file_);
  EXPECT_TRUE(last == texts[0] || last == texts[1]) << last;
  EXPECT_FALSE(shell::load_window_state(file_.string()).empty());
  EXPECT_TRUE(beside_the_file().empty());
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
TEST_F(WindowStateFile, AProcessDyingMidWriteLeavesTheOldFileWhole) {
  // In this style the child process runs the test again from its start, SetUp included, so it
  // empties the folder and writes old_text anew before it reaches the statement below. Parent and
  // child use the same path, so the parent can inspect what the child left.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string old_text = shell::format_window_state({{"main", main_entry}});
  ASSERT_TRUE(shell::write_file_atomically(file_.string(), old_text));
  const std::string new_text = shell::format_window_state({{"main", mini_entry}});

  // Exit code 7 comes only from inside the write hook. If the save finished without reaching the
  // halfway point, the child would end with 0 and the test would fail.
  EXPECT_EXIT(
      {
        std::size_t written = 0;
        auto crash = [&](std::string_view chunk, const shell::RawWrite& write) -> shell::Result<std::size_t> {
          // _exit runs no destructors and no cleanup, so nothing removes the temporary file and
          // the child's TearDown never runs, much as in a real crash.
          if (written >= new_text.size() / 2) ::_exit(7);
          // Capping the chunk makes the process die after exactly half the bytes, rounded down,
          // which is the length the leftover file is compared with later.
          auto n = write(chunk.substr(0, new_text.size() / 2 - written));
          if (n) written += *n;
          return n;
        };
        (void)shell::write_file_atomically(file_.string(), new_text, crash);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(read_text(file_), old_text);
  // The crash's half-written temporary file is there, under a name of its
  // own; the next save writes its own and never reads that one.
  const auto left = beside_the_file();
  // An ASSERT, since left[0] is read next.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(read_text(left[0]), new_text.substr(0, new_text.size() / 2));
  ASSERT_TRUE(shell::write_file_atomically(file_.string(), new_text));
  EXPECT_EQ(read_text(file_), new_text);
  // The same single path as before: the later save removed its own temporary file and left the
  // crash's one alone.
  EXPECT_EQ(beside_the_file(), left);
}

TEST_F(WindowStateFile, TheFolderIsMadePrivateAndTheFileOwnerOnly) {
  ASSERT_TRUE(shell::write_file_atomically(file_.string(), "{}"));
  struct stat st {};
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  // The mask 0777 drops the file type bits from st_mode. The folder must have exactly the owner's
  // three bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Only the group's and others' bits have to be clear; which bits the owner has is left open.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// A FIFO in place of the state file would block a plain open until a writer
// came, and with it the program's start: it reads as no file, at once, and
// the next save replaces it.
TEST_F(WindowStateFile, AFifoInPlaceOfTheFileReadsAsEmptyWithoutBlocking) {
  fs::create_directories(file_.parent_path());
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  // Runs on a thread of its own so that a blocking open can be noticed and timed. The async launch
  // policy matters: a deferred call would not start before get().
  auto load = std::async(std::launch::async, [&] { return shell::load_window_state(file_.string()); });
  if (load.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    // Lets the blocked open go, so the test ends.
    const int writer = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Closing the only writer gives the released reader an end of file. Without this release both
    // get() and the future's destructor would wait for the blocked thread.
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "the read blocked on the FIFO";
  }
  EXPECT_TRUE(load.get().empty());
  const WindowStateTable table{{"main", main_entry}};
  // The save has to put a new file under this name. Opening the FIFO for writing would instead
  // wait for a reader, or feed the text into a pipe that keeps nothing.
  ASSERT_TRUE(shell::write_file_atomically(file_.string(), shell::format_window_state(table)));
  EXPECT_EQ(shell::load_window_state(file_.string()), table);
}

TEST(WindowStatePlace, FollowsTheXdgConfigFolder) {
  const char* old_home = std::getenv("HOME");
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Copies are needed because setenv may invalidate the pointers getenv returned. Afterwards the
  // old pointers serve only to tell whether a variable had been set.
  const std::string home = old_home ? old_home : "", config = old_config ? old_config : "";
  ::setenv("HOME", "/home/ana", 1);
  ::setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
  EXPECT_EQ(shell::window_state_file("com.lumora.desktop"), "/srv/conf/com.lumora.desktop/.window-state.json");
  ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);
  // The XDG specification has relative paths ignored, so this gives the same place as an unset
  // variable: .config under HOME.
  EXPECT_EQ(shell::window_state_file("com.lumora.desktop"), "/home/ana/.config/com.lumora.desktop/.window-state.json");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(shell::window_state_file("com.lumora.desktop"), "/home/ana/.config/com.lumora.desktop/.window-state.json");
  ::unsetenv("HOME");
  // With neither variable there is no place to keep the file, and an empty path says so.
  EXPECT_EQ(shell::window_state_file("com.lumora.desktop"), "");
  // The checks above are EXPECTs, so a failing one still gets here and later tests see the
  // original environment. Both variables are unset by now, so one that was not set before needs
  // nothing.
  if (old_home) ::setenv("HOME", home.c_str(), 1);
  if (old_config) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}
#endif

#ifdef _WIN32
TEST(WindowStatePlace, IsTheRoamingApplicationDataFolder) {
  const char* appdata = std::getenv("APPDATA");
  // Stops the test before a null pointer reaches the std::string constructor below.
  ASSERT_NE(appdata, nullptr);
  EXPECT_EQ(shell::window_state_file("com.lumora.desktop"),
            std::string(appdata) + "\\com.lumora.desktop\\.window-state.json");
}

// Made, replaced over an existing file and read back where the program keeps it.
TEST(WindowStatePlace, RoundTripThroughTheRoamingFolder) {
  // An identifier of its own keeps this test away from the folder of com.lumora.desktop, which it
  // would otherwise delete.
  const std::string path = shell::window_state_file("com.lumora.state-test");
  // Must hold before the folder is derived from the path and removed.
  ASSERT_FALSE(path.empty());
  const fs::path folder = fs::path(path).parent_path();
  // Clears what an earlier run left, so the first save has to make the folder and the second is
  // the one that replaces an existing file.
  fs::remove_all(folder);
  const WindowStateTable first{{"main", main_entry}}, second{{"main", mini_entry}, {"mini", main_entry}};
  ASSERT_TRUE(shell::write_file_atomically(path, shell::format_window_state(first)));
  EXPECT_EQ(shell::load_window_state(path), first);
  ASSERT_TRUE(shell::write_file_atomically(path, shell::format_window_state(second)));
  EXPECT_EQ(shell::load_window_state(path), second);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  fs::remove_all(folder);
}
#endif

// Without a path the state is kept in memory only, under the path ""; a test that wants a file on
// disk passes its own.
shell::ShellSpec remembering(std::string path = {}) {
  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.desktop"};
  plan.app_pages_host = "lumora.localhost";
  plan.exit_when_last_window_closed = false;
  plan.remember_windows = true;
  plan.window_state_path = std::move(path);
  return plan;
}

// No position is set, so the fake puts the window at (0, 0). The fixed 800 x 600 lets a test
// recognise a size that no restore has touched.
shell::WindowOptions window_named(const std::string& label, bool visible) {
  shell::WindowOptions o;
  o.label = label;
  o.url = "index.html";
  o.inner_size = {800, 600};
  o.visible = visible;
  return o;
}

// The first rectangle is the whole monitor, the second its work area; a panel takes the 40 px from
// y = 1040 to 1080.
const Monitor primary{"primary", Rect{{0, 0}, {1920, 1080}}, Rect{{0, 0}, {1920, 1040}}, 1.0, true};
// Its right edge, x = 0, touches the primary's left edge, so a window can straddle the two. It has
// no panel: both rectangles are equal.
const Monitor left_of_primary{"left", Rect{{-1280, 0}, {1280, 1024}}, Rect{{-1280, 0}, {1280, 1024}}, 1.0, false};

TEST(WindowStateRestore, EachCaseAppliesItsAspectsInOrder) {
  using Actions = std::vector<std::string>;
  // set_maximized is not among them, because no entry in these cases is maximized; the test of a
  // maximized entry below shows where it comes.
  const Actions all_six{"set_decorations", "set_position", "set_inner_size", "set_fullscreen", "show", "focus"};
  struct Case {
    const char* what;
    std::optional<SavedWindow> entry;
    bool created_visible;
    std::vector<Monitor> monitors;
    // The action that is made to fail, empty for none. A failed action does not appear in the
    // fake's list, so the expected actions end just before it.
    std::string failing;
    Actions actions;
    bool visible_after;
    Point position_after;  // (0, 0): where the fake's system put it
    Size size_after;
  } cases[] = {
      {"no entry: shown and focused", std::nullopt, false, {primary}, "", {"show", "focus"}, true, Point{}, Size{800, 600}},
      {"the all-default record counts as none", SavedWindow{}, false, {primary}, "", {"show", "focus"}, true, Point{},
       Size{800, 600}},
      {"saved visible: applied, shown, focused", SavedWindow{1000, 700, 50, 60, 50, 60, false, true, true, false}, false,
       {primary}, "", all_six, true, Point{50, 60}, Size{1000, 700}},
      {"saved hidden: stays hidden", SavedWindow{1000, 700, 50, 60, 50, 60, false, false, true, false}, false, {primary},
       "", {"set_decorations", "set_position", "set_inner_size", "set_fullscreen"}, false, Point{50, 60}, Size{1000, 700}},
      {"saved hidden never hides a shown window", SavedWindow{1000, 700, 50, 60, 50, 60, false, false, true, false}, true,
       {primary}, "", {"set_decorations", "set_position", "set_inner_size", "set_fullscreen"}, true, Point{50, 60},
       Size{1000, 700}},
      {"on the monitor left of the primary", SavedWindow{900, 500, -1200, 100, -1200, 100, false, true, false, false},
       false, {primary, left_of_primary}, "", all_six, true, Point{-1200, 100}, Size{900, 500}},
      {"that monitor is gone: the place is the system's",
       SavedWindow{900, 500, -1200, 100, -1200, 100, false, true, true, false}, false, {primary}, "",
       {"set_decorations", "set_inner_size", "set_fullscreen", "show", "focus"}, true, Point{}, Size{900, 500}},
      {"only the far corner on a monitor: the place is the system's",
       SavedWindow{900, 500, -899, -499, -899, -499, false, true, true, false}, false, {primary}, "",
       {"set_decorations", "set_inner_size", "set_fullscreen", "show", "focus"}, true, Point{}, Size{900, 500}},
      {"no monitors known: nothing holds a corner", SavedWindow{900, 500, 10, 10, 10, 10, false, true, true, false}, false,
       {}, "", {"set_decorations", "set_inner_size", "set_fullscreen", "show", "focus"}, true, Point{}, Size{900, 500}},
      {"a failing step ends the restore", SavedWindow{1000, 700, 50, 60, 50, 60, false, true, true, false}, false,
       {primary}, "set_inner_size", {"set_decorations", "set_position"}, false, Point{50, 60}, Size{800, 600}},
      {"a failing show ends it before the focus", std::nullopt, false, {primary}, "show", {}, false, Point{},
       Size{800, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The window as a shell without the facility makes it; then the restore.
    auto plan = remembering();
    // With the facility on, create_window would restore the window itself, and the recorded
    // actions would mix that with the direct call tested here.
    plan.remember_windows = false;
    FakeApp app(plan);
    ASSERT_TRUE(app.create_window(window_named("main", c.created_visible)));
    auto fake = app.fake_window("main");
    if (!c.failing.empty()) fake->fail_action(c.failing);
    WindowStateTable table;
    if (c.entry) table["main"] = *c.entry;
    // Succeeds exactly when no step was made to fail. Leaving out the place because no monitor
    // holds it is not a failure.
    EXPECT_EQ(bool(shell::restore_window(*fake, c.monitors, table)), c.failing.empty());
    EXPECT_EQ(fake->actions(), c.actions);
    EXPECT_EQ(fake->is_visible().value(), c.visible_after);
    EXPECT_EQ(fake->geometry()->position, c.position_after);
    EXPECT_EQ(fake->geometry()->inner_size, c.size_after);
  }
}

// A saved place is kept only when the rectangle that will be applied (a
// maximized window's: where it stood before) has a 48 x 48 px part of its top
// edge, where it is taken to move it, inside one monitor's work area;
// otherwise the system places the window.
TEST(WindowStateRestore, APlaceIsKeptOnlyWithAReachableTopEdge) {
  // primary: work area (0, 0) to (1920, 1040), a panel below; left_of_primary: (-1280, 0) to (0, 1024).
  const struct {
    const char* what;
    SavedWindow entry;
    // At x = 1872 the primary has 1920 - 1872 = 48 px of the edge, at 1873 only 47. At x = -2132 a
    // 900 px wide window ends at -1232, which is 48 px into the left monitor. The 60 px window at
    // -30 has 30 px on each monitor, and the parts are not added up. A window smaller than 48 px
    // has to be inside only with its own size.
    bool placed;
  } cases[] = {
      {"inside the primary", {1000, 700, 50, 60, 50, 60, false, true, true, false}, true},
      {"at the work area's top left", {1000, 700, 0, 0, 0, 0, false, true, true, false}, true},
      {"on the left monitor", {900, 500, -1200, 100, -1200, 100, false, true, true, false}, true},
      {"48 px of the top edge at the right", {900, 500, 1872, 300, 1872, 300, false, true, true, false}, true},
      {"47 px of the top edge at the right", {900, 500, 1873, 300, 1873, 300, false, true, true, false}, false},
      {"48 px of the top edge at the far left", {900, 500, -2132, 300, -2132, 300, false, true, true, false}, true},
      {"47 px of the top edge at the far left", {900, 500, -2133, 300, -2133, 300, false, true, true, false}, false},
      {"only the bottom right corner", {900, 500, -899, -499, -899, -499, false, true, true, false}, false},
      {"the top edge above the screen", {900, 500, 100, -10, 100, -10, false, true, true, false}, false},
      {"the top edge 47 px above the panel", {900, 500, 100, 993, 100, 993, false, true, true, false}, false},
      {"the top edge 48 px above the panel", {900, 500, 100, 992, 100, 992, false, true, true, false}, true},
      {"the top edge split over two monitors", {60, 500, -30, 100, -30, 100, false, true, true, false}, false},
      {"a window narrower than the grip", {40, 30, 10, 10, 10, 10, false, true, true, false}, true},
      {"below every monitor", {900, 500, 100, 1100, 100, 1100, false, true, true, false}, false},
      {"maximized, stood inside before", {1920, 1040, 0, 0, 200, 150, true, true, true, false}, true},
      {"maximized, stood far off before", {1920, 1040, 0, 0, 5000, 5000, true, true, true, false}, false},
      {"maximized, stood above the screen", {1920, 1040, 0, 0, 200, -300, true, true, true, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = remembering();
    plan.remember_windows = false;
    FakeApp app(plan);
    ASSERT_TRUE(app.create_window(window_named("main", false)));
    auto fake = app.fake_window("main");
    WindowStateTable table{{"main", c.entry}};
    ASSERT_TRUE(shell::restore_window(*fake, {primary, left_of_primary}, table));
    const auto actions = fake->actions();
    // The entry at (0, 0) would end up there whether it was placed or not, so the count of
    // set_position calls is what tells the two apart.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "set_position"), c.placed ? 1 : 0);
    auto g = fake->geometry();
    ASSERT_TRUE(g);
    // While the window is maximized its position is that of the maximized rectangle; the place
    // before that is in restored.
    const Point stood = g->restored ? g->restored->position : g->position;
    const Point want = !c.placed ? Point{} : c.entry.maximized ? Point{c.entry.prev_x, c.entry.prev_y}
                                                                : Point{c.entry.x, c.entry.y};
    EXPECT_EQ(stood, want);
  }
}

TEST(WindowStateRestore, AWindowWithoutAnEntryIsRecordedAsItWasMade) {
  FakeApp app(remembering());
  shell::WindowOptions o = window_named("mini", false);
  o.position = Point{1600, 900};
  o.inner_size = {300, 120};
  o.decorations = false;
  ASSERT_TRUE(app.create_window(o));
  // prev_x and prev_y repeat the position, since the window was never maximized. visible is false
  // as the options asked.
  const SavedWindow recorded{300, 120, 1600, 900, 1600, 900, false, false, false, false};
  EXPECT_EQ(app.window_state()->table().at("mini"), recorded);
}

TEST(WindowStateRestore, AMaximizedEntryReturnsToWhereItStoodBefore) {
  FakeApp app(remembering());
  // Maximized on the left monitor; before that it stood at (-1000, 200).
  app.set_monitors({primary, left_of_primary});
  // Put into the table before the window is made, as if it had been read from a file;
  // create_window looks the entry up by the label.
  app.window_state()->table()["main"] = SavedWindow{1280, 1024, -1280, 0, -1000, 200, true, true, true, false};
  ASSERT_TRUE(app.create_window(window_named("main", false)));
  auto fake = app.fake_window("main");
  // Position and size come before set_maximized, so that the place from prev_x and prev_y becomes
  // the one the window returns to. In the other order the fake would have no such place to keep.
  EXPECT_EQ(fake->actions(), (std::vector<std::string>{"set_decorations", "set_position", "set_inner_size",
                                                       "set_maximized", "set_fullscreen", "show", "focus"}));
  auto g = fake->geometry();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->maximized);
  ASSERT_TRUE(g->restored);
  EXPECT_EQ(g->restored->position, (Point{-1000, 200}));
  // Un-maximized, the window goes back there.
  ASSERT_TRUE(fake->set_maximized(false));
  EXPECT_EQ(fake->geometry()->position, (Point{-1000, 200}));
}

// At exit every open window's entry is brought up to date; entries of
// windows not open stay exactly as they were read.
TEST_F(StateFolder, ExitCapturesOpenWindowsAndKeepsTheOthers) {
  // No window with this label is ever opened, and its values are unusual enough that a rewrite
  // from defaults would show.
  const SavedWindow gone{640, 480, 5, 6, 7, 8, true, false, false, true};
  write_text(file_, shell::format_window_state({{"main", main_entry}, {"gone", gone}}));
  {
    FakeApp app(remembering(file_.string()));
    ASSERT_EQ(app.window_state()->table().at("gone"), gone);
    ASSERT_TRUE(app.create_window(window_named("main", false)));
    auto fake = app.fake_window("main");
    // The user moves it, maximizes it, then hides it to the tray.
    ASSERT_TRUE(fake->set_position({-1500, 300}));
    // Coming after the move, this makes (-1500, 300) the place before maximizing. That point lies
    // outside the fake's one monitor and is recorded all the same: whether a place can be reached
    // is judged at the restore.
    ASSERT_TRUE(fake->set_maximized(true));
    ASSERT_TRUE(fake->hide());
    app.shutdown();
  }
  const auto table = shell::load_window_state(file_.string());
  EXPECT_EQ(table.at("gone"), gone);
  // Maximized on the fake's one monitor: its work area; before that at (-1500, 300).
  EXPECT_EQ(table.at("main"), (SavedWindow{1920, 1040, 0, 0, -1500, 300, true, false, true, false}));
  EXPECT_EQ(table.size(), 2u);
}

TEST_F(StateFolder, FirstRunWritesAnEntryForEveryWindow) {
  {
    FakeApp app(remembering(file_.string()));
    ASSERT_TRUE(app.create_window(window_named("main", false)));
    ASSERT_TRUE(app.create_window(window_named("mini", true)));
    // Minimized at exit: the place it returns to is what counts.
    auto mini = app.fake_window("mini");
    ASSERT_TRUE(mini->set_position({-1200, 40}));
    shell::WindowGeometry g = *mini->geometry();
    g.minimized = true;
    // Windows parks minimized windows at such coordinates. Saved as they are, this position and
    // the zero size would give an entry that the reader drops for its zero width.
    g.position = {-32000, -32000};
    g.inner_size = {0, 0};
    g.restored = Rect{{-1200, 40}, {800, 600}};
    mini->set_geometry(g);
    ASSERT_TRUE(app.create_window(window_named("closed", true)));
    ASSERT_TRUE(app.fake_window("closed")->close());
    app.shutdown();
    app.shutdown();  // the state is written once
  }
  const auto table = shell::load_window_state(file_.string());
  EXPECT_EQ(table.size(), 3u);
  // Made hidden but saved as visible: a window without an entry is shown by the restore, and the
  // capture at exit records how it stands then.
  EXPECT_EQ(table.at("main"), (SavedWindow{800, 600, 0, 0, 0, 0, false, true, true, false}));
  // Closed before the end: what was recorded when it was made.
  EXPECT_EQ(table.at("closed"), (SavedWindow{800, 600, 0, 0, 0, 0, false, true, true, false}));
  EXPECT_EQ(table.at("mini"), (SavedWindow{800, 600, -1200, 40, -1200, 40, false, true, true, false}));
}

TEST_F(StateFolder, AStartAfterAQuitWhileHiddenKeepsTheWindowHidden) {
  {
    FakeApp app(remembering(file_.string()));
    ASSERT_TRUE(app.create_window(window_named("main", true)));
    ASSERT_TRUE(app.fake_window("main")->set_inner_size({1111, 777}));
    ASSERT_TRUE(app.fake_window("main")->hide());
  }  // the fake's end saves as run() does
  FakeApp again(remembering(file_.string()));
  // Made hidden because the restore never hides a window that is already shown; a saved hidden
  // state can only keep it from being shown.
  ASSERT_TRUE(again.create_window(window_named("main", false)));
  auto w = again.fake_window("main");
  EXPECT_FALSE(w->is_visible().value());
  // The unusual size proves that the entry was read back. Being hidden alone could also mean that
  // no restore took place.
  EXPECT_EQ(w->geometry()->inner_size, (Size{1111, 777}));
}

TEST(WindowStateKeeper, APlanWithoutItKeepsNothingAndTheFakeNeverTouchesTheUsersFile) {
  auto plan = remembering();
  plan.remember_windows = false;
  EXPECT_EQ(shell::make_window_state_keeper(plan), nullptr);
  FakeApp app(remembering());
  ASSERT_NE(app.window_state(), nullptr);
  // The plan names no path, and the fake must leave it empty instead of falling back to the real
  // place of the user's file.
  EXPECT_EQ(app.window_state()->path(), "");
}

}  // namespace
