// Launch at login: the rules shared by the backends (the desktop entry of the
// XDG autostart folder, the command line of the Windows Run key), and the
// platform side, one file per platform (os/posix/autostart_posix.cpp,
// os/win32/autostart_win32.cpp). Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell::autostart {

// True when `identifier` can name a file or a pipe on its own: letters,
// digits, '.', '-' and '_', not starting with a dot, at most 128 bytes.
bool safe_identifier(std::string_view identifier);

// The Exec value of a desktop entry that starts `program` with `args`, each
// quoted as the Desktop Entry rules ask (and '%' doubled, and the string
// value's backslashes escaped). Fails on a control character, which no
// argument of ours holds, on text that is not UTF-8, and on a program path
// with '%', which the desktop would not find.
Result<std::string> desktop_exec(std::string_view program, const std::vector<std::string>& args);
// The whole autostart entry for the program called `name`.
Result<std::string> desktop_entry(std::string_view name, std::string_view program,
                                  const std::vector<std::string>& args);
// The words of an Exec value, unquoted: the inverse of desktop_exec.
Result<std::vector<std::string>> desktop_exec_words(std::string_view exec);
// Whether the entry in `text` starts `program` and the desktop would run it
// (not Hidden=true, not X-GNOME-Autostart-enabled=false, and a program
// desktop_exec can write).
bool desktop_entry_enabled(std::string_view text, std::string_view program);

// A Windows command line: `program` always quoted, each argument quoted (and
// its backslashes doubled where CommandLineToArgvW needs it) when it holds
// blanks or quotes or is empty. The wide forms keep the system's UTF-16 as it
// is: a path need not be valid UTF-16, and would not survive UTF-8.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);
std::wstring windows_command_line(std::wstring_view program, const std::vector<std::wstring>& args);
// The program a Windows command line starts: the quoted first word, or the
// text up to the first blank.
std::string windows_command_program(std::string_view command_line);
std::wstring windows_command_program(std::wstring_view command_line);

// Platform side. `identifier` names the entry (validated); `args` follow the
// program's own absolute path.
Result<bool> is_enabled(const std::string& identifier);
Status set_enabled(const std::string& product_name, const std::string& identifier, const std::vector<std::string>& args,
                   bool enabled);

#ifndef _WIN32
// Where this program's path is read from: /proc/self/exe's link text, unless
// a test sets its own (an empty function puts the link back).
using ExeLinkSource = std::function<Result<std::string>()>;
void set_exe_link_source(ExeLinkSource source);
#endif

}  // namespace shell::autostart
