#include "opener.hpp"

#include <algorithm>

namespace shell {

bool opener_takes(std::string_view scheme) {
  return std::find(std::begin(opener_schemes), std::end(opener_schemes), scheme) != std::end(opener_schemes);
}

bool handled_by_system(std::string_view scheme) { return scheme == "mailto" || scheme == "tel"; }

std::string opener_schemes_script() {
  std::string out = "[";
  for (auto s : opener_schemes) {
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(s) + ":\"";
  }
  return out + "]";
}

Status open_from_click(App& app, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error().message);
  if (!opener_takes(parsed->scheme)) return fail("the opener does not take " + parsed->scheme + " addresses");
  return app.open_url(url);
}

}  // namespace shell
