// Launch at login: how the program's command line is written into a desktop
// entry and into the Windows Run key, and when an entry counts as ours.
#include <gtest/gtest.h>

#include "../src/common/autostart.hpp"

namespace {

namespace as = shell::autostart;

TEST(AutostartRules, DesktopExecQuotesAsTheDesktopEntryRulesAsk) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string exec;  // as it stands in the file
  } cases[] = {
      {"/usr/bin/lumora", {"--minimized"}, "/usr/bin/lumora --minimized"},
      {"/opt/My Apps/lumora", {"--minimized"}, "\"/opt/My Apps/lumora\" --minimized"},
      // A backslash is escaped by the quoting, then again as a string value.
      {"/opt/a\\b/lumora", {}, "\"/opt/a\\\\\\\\b/lumora\""},
      {"/opt/$x`y\"z/lumora", {}, "\"/opt/\\\\$x\\\\`y\\\\\"z/lumora\""},
      {"/opt/lumora", {"50%"}, "/opt/lumora 50%%"},
      {"/opt/M\xc3\xbcsik \xf0\x9f\x8e\xb5/lumora", {"\xc3\xa9"}, "\"/opt/M\xc3\xbcsik \xf0\x9f\x8e\xb5/lumora\" \xc3\xa9"},
      {"/opt/it's (new)/lumora", {"", "a&b"}, "\"/opt/it's (new)/lumora\" \"\" \"a&b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto exec = as::desktop_exec(c.program, c.args);
    ASSERT_TRUE(exec);
    EXPECT_EQ(*exec, c.exec);
    auto words = as::desktop_exec_words(*exec);
    ASSERT_TRUE(words);
    std::vector<std::string> want{c.program};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(*words, want);
  }
  EXPECT_FALSE(as::desktop_exec("/opt/new\nline/lumora", {}));
  EXPECT_FALSE(as::desktop_exec("/usr/bin/lumora", {"tab\there"}));
}

// What the desktop cannot start from an Exec line is refused: a program path
// with '%' (GIO looks the program up before it undoes the doubled '%') and
// text that is not UTF-8 (a desktop entry is UTF-8).
TEST(AutostartRules, DesktopExecRefusesWhatTheDesktopCannotStart) {
  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"'%' in the program", "/opt/100%/lumora", {}},
      {"a field code in the program", "/opt/%u/lumora", {"--minimized"}},
      {"Latin-1", "/opt/caf\xe9/lumora", {}},
      {"a lone continuation byte", "/opt/\x80/lumora", {}},
      {"an overlong '/'", "/opt/\xc0\xaf/lumora", {}},
      {"a surrogate", "/opt/\xed\xa0\x80/lumora", {}},
      {"a cut sequence", "/opt/\xe2\x82", {}},
      {"past U+10FFFF", "/opt/\xf4\x90\x80\x80/lumora", {}},
      {"an argument that is not UTF-8", "/opt/lumora", {"\xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(as::desktop_exec(c.program, c.args));
    EXPECT_FALSE(as::desktop_entry("Lumora", c.program, c.args));
  }
}

TEST(AutostartRules, AnEntryIsEnabledWhenItStartsThisProgramAndIsNotSwitchedOff) {
  const std::string program = "/opt/My Apps/lumora";
  const std::string ours = *as::desktop_entry("Lumora", program, {"--minimized"});
  const struct {
    const char* name;
    std::string text;
    bool enabled;
  } cases[] = {
      {"as written", ours, true},
      {"blanks around the equals sign", "[Desktop Entry]\nExec = \"/opt/My Apps/lumora\"\n", true},
      {"hidden", ours + "Hidden=true\n", false},
      {"hidden=false", ours + "Hidden=false\n", true},
      {"switched off for GNOME", "[Desktop Entry]\nExec=\"/opt/My Apps/lumora\"\nX-GNOME-Autostart-enabled=false\n",
       false},
      {"another program", *as::desktop_entry("Lumora", "/usr/bin/lumora", {}), false},
      {"a program whose path only starts like ours", "[Desktop Entry]\nExec=\"/opt/My Apps/lumora2\"\n", false},
      {"the unquoted words of our path", "[Desktop Entry]\nExec=/opt/My Apps/lumora\n", false},
      {"Exec in another group", "[Desktop Action x]\nExec=\"/opt/My Apps/lumora\"\n[Desktop Entry]\nType=Application\n",
       false},
      {"only a translated Exec", "[Desktop Entry]\nExec[de]=\"/opt/My Apps/lumora\"\n", false},
      {"an unterminated quote", "[Desktop Entry]\nExec=\"/opt/My Apps/lumora\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as::desktop_entry_enabled(c.text, program), c.enabled);
  }
}

TEST(AutostartRules, WindowsCommandLineQuotesForCommandLineToArgv) {
  const std::string exe = "C:\\Program Files\\Lumora\\lumora.exe";
  const struct {
    std::vector<std::string> args;
    std::string tail;
  } cases[] = {
      {{"--minimized"}, " --minimized"},         {{"a b", ""}, " \"a b\" \"\""},
      {{"say \"hi\""}, " \"say \\\"hi\\\"\""},   {{"C:\\dir\\"}, " C:\\dir\\"},
      {{"C:\\my dir\\"}, " \"C:\\my dir\\\\\""}, {{"a\\\\\"b"}, " \"a\\\\\\\\\\\"b\""},
  };
  for (const auto& c : cases) {
    const std::string line = as::windows_command_line(exe, c.args);
    EXPECT_EQ(line, "\"" + exe + "\"" + c.tail);
    EXPECT_EQ(as::windows_command_program(line), exe);
  }
  EXPECT_EQ(as::windows_command_program("  C:\\Lumora\\lumora.exe --minimized"), "C:\\Lumora\\lumora.exe");
  EXPECT_EQ(as::windows_command_program("\"C:\\unterminated"), "C:\\unterminated");
}

// The Run key's line is made and read in UTF-16 as the system gives the
// program's path: a path that is not valid UTF-16 (a lone surrogate is a
// legal file name) would not survive a trip through UTF-8.
TEST(AutostartRules, WindowsCommandLineKeepsTheWidePathAsItIs) {
  const std::wstring exes[] = {L"C:\\Program Files\\Lumora\\lumora.exe", std::wstring(L"C:\\x") + wchar_t(0xD800) + L"y\\lumora.exe",
                               std::wstring(L"C:\\") + wchar_t(0xDFFF) + wchar_t(0xD83C) + L" a\\lumora.exe"};
  for (const auto& exe : exes) {
    const std::wstring line = as::windows_command_line(exe, {L"--minimized", L"a b"});
    EXPECT_TRUE(line == L"\"" + exe + L"\" --minimized \"a b\"");
    EXPECT_TRUE(as::windows_command_program(line) == exe);
  }
}

TEST(AutostartRules, OnlyPlainIdentifiersNameFiles) {
  for (const char* good : {"com.lumora.desktop", "a", "A-b_c.9"}) EXPECT_TRUE(as::safe_identifier(good)) << good;
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a b", "x:y"})
    EXPECT_FALSE(as::safe_identifier(bad)) << bad;
  EXPECT_FALSE(as::safe_identifier(std::string(129, 'a')));
}

}  // namespace
