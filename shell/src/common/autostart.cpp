#include "autostart.hpp"

namespace shell::autostart {
namespace {

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Characters that make a Desktop Entry argument need quotes.
bool desktop_reserved(char c) { return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos; }

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      n = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2;
      if (b == 0xe0) low = 0xa0;
      if (b == 0xed) high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3;
      if (b == 0xf0) low = 0x90;
      if (b == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return false;
    }
    i += n + 1;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool safe_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 128 || identifier.front() == '.') return false;
  for (char c : identifier) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> desktop_exec(std::string_view program, const std::vector<std::string>& args) {
  std::string out;
  // A desktop entry is UTF-8; GIO looks the program up before it undoes a
  // doubled '%', so a program path with one cannot be written at all.
  if (program.find('%') != std::string_view::npos) return fail("the program's path holds a '%'");
  auto add = [&out](std::string_view word) -> Status {
    if (!valid_utf8(word)) return fail("an argument is not UTF-8");
    if (!out.empty()) out += ' ';
    bool quote = word.empty();
    for (char c : word) {
      if (is_control(c)) return fail("an argument holds a control character");
      quote = quote || desktop_reserved(c);
    }
    std::string quoted;
    if (quote) quoted += '"';
    for (char c : word) {
      if (c == '%')
        quoted += "%%";
      else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
        (quoted += '\\') += c;
      else
        quoted += c;
    }
    if (quote) quoted += '"';
    // The value is a string: its backslashes are escaped once more.
    for (char c : quoted) {
      if (c == '\\')
        out += "\\\\";
      else
        out += c;
    }
    return {};
  };
  if (auto s = add(program); !s) return fail(s.error().message);
  for (const auto& a : args)
    if (auto s = add(a); !s) return fail(s.error().message);
  return out;
}

Result<std::string> desktop_entry(std::string_view name, std::string_view program,
                                  const std::vector<std::string>& args) {
  for (char c : name)
    if (is_control(c)) return fail("the program's name holds a control character");
  auto exec = desktop_exec(program, args);
  if (!exec) return exec;
  std::string escaped_name;
  for (char c : name) {
    if (c == '\\')
      escaped_name += "\\\\";
    else
      escaped_name += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         escaped_name +
         "\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::vector<std::string>> desktop_exec_words(std::string_view exec) {
  // First the string value's escapes, then the quoting, then the doubled '%'.
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      value += exec[i];
      continue;
    }
    switch (exec[++i]) {
      case 's':
        value += ' ';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      case '\\':
        value += '\\';
        break;
      default:
        (value += '\\') += exec[i];
    }
  }
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < value.size() && value[i] == ' ') ++i;
    if (i == value.size()) break;
    std::string word;
    if (value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size() &&
            std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos)
          ++i;
        word += value[i++];
      }
      if (i == value.size()) return fail("an unterminated quote");
      ++i;
      if (i < value.size() && value[i] != ' ') return fail("a quote in the middle of a word");
    } else {
      while (i < value.size() && value[i] != ' ') word += value[i++];
    }
    std::string plain;
    for (std::size_t j = 0; j < word.size(); ++j) {
      plain += word[j];
      if (word[j] == '%' && j + 1 < word.size() && word[j + 1] == '%') ++j;
    }
    words.push_back(std::move(plain));
  }
  return words;
}

bool desktop_entry_enabled(std::string_view text, std::string_view program) {
  if (!desktop_exec(program, {})) return false;
  bool in_entry = false, ours = false, hidden = false, switched_off = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Exec") {
      auto words = desktop_exec_words(value);
      ours = words && !words->empty() && words->front() == program;
    } else if (key == "Hidden") {
      hidden = value == "true";
    } else if (key == "X-GNOME-Autostart-enabled") {
      switched_off = value == "false";
    }
  }
  return ours && !hidden && !switched_off;
}

namespace {

template <class Char>
std::basic_string<Char> command_line(std::basic_string_view<Char> program,
                                     const std::vector<std::basic_string<Char>>& args) {
  std::basic_string<Char> out(1, Char('"'));
  out.append(program);
  out += Char('"');
  constexpr Char special[] = {' ', '\t', '\n', '\v', '"', 0};
  for (const auto& a : args) {
    out += Char(' ');
    if (!a.empty() && a.find_first_of(special) == std::basic_string<Char>::npos) {
      out += a;
      continue;
    }
    out += Char('"');
    std::size_t backslashes = 0;
    for (Char c : a) {
      if (c == Char('\\')) {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a quote follows them.
      out.append(c == Char('"') ? 2 * backslashes + 1 : backslashes, Char('\\'));
      backslashes = 0;
      out += c;
    }
    out.append(2 * backslashes, Char('\\'));
    out += Char('"');
  }
  return out;
}

template <class Char>
std::basic_string<Char> command_program(std::basic_string_view<Char> line) {
  while (!line.empty() && (line.front() == Char(' ') || line.front() == Char('\t'))) line.remove_prefix(1);
  if (!line.empty() && line.front() == Char('"')) {
    line.remove_prefix(1);
    return std::basic_string<Char>(line.substr(0, line.find(Char('"'))));
  }
  constexpr Char blanks[] = {' ', '\t', 0};
  return std::basic_string<Char>(line.substr(0, line.find_first_of(blanks)));
}

}  // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  return command_line(program, args);
}

std::wstring windows_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  return command_line(program, args);
}

std::string windows_command_program(std::string_view command_line) { return command_program(command_line); }

std::wstring windows_command_program(std::wstring_view command_line) { return command_program(command_line); }

}  // namespace shell::autostart
