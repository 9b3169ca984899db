#include "autostart.hpp"

namespace shell::autostart {
namespace {

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Characters that make a Desktop Entry argument need quotes.
bool desktop_reserved(char c) { return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos; }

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
  auto add = [&out](std::string_view word) -> Status {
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

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string out = "\"" + std::string(program) + "\"";
  for (const auto& a : args) {
    out += ' ';
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a quote follows them.
      out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string windows_command_program(std::string_view command_line) {
  while (!command_line.empty() && (command_line.front() == ' ' || command_line.front() == '\t'))
    command_line.remove_prefix(1);
  if (!command_line.empty() && command_line.front() == '"') {
    command_line.remove_prefix(1);
    return std::string(command_line.substr(0, command_line.find('"')));
  }
  return std::string(command_line.substr(0, command_line.find_first_of(" \t")));
}

}  // namespace shell::autostart
