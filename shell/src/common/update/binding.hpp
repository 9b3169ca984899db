// What a package's trusted comment must say for it to be installed:
// "version:<version> file:<file name> product:<identifier>", signed with the
// package, so that a feed cannot hand an old or foreign package a newer version.
#pragma once

#include <string>
#include <string_view>

#include "semver.hpp"
#include "shell/result.hpp"

namespace shell::update {

struct Binding {
  std::string version;
  std::string file;
  std::string product;
};

// The three fields, in that order, separated by single spaces; each value
// non-empty, without spaces or control characters.
Result<Binding> parse_binding(std::string_view trusted_comment);

// The last path segment of an absolute address, percent-decoded; empty when
// there is none.
std::string last_path_segment(std::string_view url);

// The comment read and compared with what the package was offered as: its
// version equals the offered one and is newer than the running one, its file
// is the package address's last segment, its product is ours.
Status check_binding(std::string_view trusted_comment, std::string_view offered_version, const Version& running,
                     std::string_view package_url, std::string_view product);

}  // namespace shell::update
