#include "shell/grants.hpp"

namespace shell {
namespace {

bool same_origin(const Url& a, const Url& b) {
  return a.has_host && b.has_host && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

GrantTable::GrantTable(std::vector<Grant> grants, std::string builtin_origin)
    : grants_(std::move(grants)), builtin_origin_(std::move(builtin_origin)) {}

bool GrantTable::is_builtin_page(std::string_view page_url) const {
  auto page = parse_url(page_url);
  auto builtin = parse_url(builtin_origin_);
  return page && builtin && same_origin(*page, *builtin);
}

bool GrantTable::allows(std::string_view command, std::string_view window, std::string_view page_url) const {
  auto page = parse_url(page_url);
  if (!page) return false;
  const bool builtin = is_builtin_page(page_url);
  for (const auto& g : grants_) {
    if (g.command != command || g.window != window) continue;
    if (g.built_in && builtin) return true;
    if (!g.remote_origin.empty() && !builtin) {
      auto remote = parse_url(g.remote_origin);
      if (remote && same_origin(*page, *remote)) return true;
    }
  }
  return false;
}

}  // namespace shell
