// Opening an address in the user's default browser or mail client, through
// the shell's "open" verb. Only the opener's schemes: nothing a page names
// can start a program.
#include "../common/opener.hpp"
#include "backend.hpp"
#include <shellapi.h>
#include "shell/win32/text.hpp"

namespace shell::win32 {

Status open_with_default_handler(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error().message);
  if (!opener_takes(parsed->scheme)) return fail("the opener does not take " + parsed->scheme + " addresses");
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(parsed->text).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return fail("no application opens " + url);
  return {};
}

}  // namespace shell::win32
