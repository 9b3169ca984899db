// Which window and which kind of page may call which page command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/url.hpp"

namespace shell {

// One allow entry. A call matches when the window label is exactly `window`
// and the calling page is either a built-in page (`built_in`) or a remote page
// whose scheme, host and port equal those of `remote_origin` (any path).
struct Grant {
  std::string command;
  std::string window;
  bool built_in = false;
  std::string remote_origin;  // empty: no remote pages
};

class GrantTable {
 public:
  GrantTable() = default;
  // `builtin_origin` is the origin under which the shell serves its own pages.
  GrantTable(std::vector<Grant> grants, std::string builtin_origin);

  // True when the page at `page_url` in window `window` may call `command`.
  bool allows(std::string_view command, std::string_view window, std::string_view page_url) const;
  // True when `page_url` is one of the shell's own built-in pages.
  bool is_builtin_page(std::string_view page_url) const;

  const std::vector<Grant>& grants() const { return grants_; }
  const std::string& builtin_origin() const { return builtin_origin_; }

 private:
  std::vector<Grant> grants_;
  std::string builtin_origin_;
};

}  // namespace shell
