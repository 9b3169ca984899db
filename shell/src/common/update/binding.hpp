// What a package's trusted comment must say for it to be installed:
// "version:<version> file:<file name> product:<identifier>", signed with the
// package, so that a feed cannot hand an old or foreign package a newer version.
#pragma once

#include <string>
#include <string_view>

#include "feed.hpp"
#include "minisign.hpp"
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

// Where no package is fetched (Linux), the feed's version is believed only
// when one of its packages vouches for it without its bytes: the entry's
// signature is by `key` with a valid global signature, so its trusted comment
// is the publisher's, and that comment binds the entry (check_binding) to the
// feed's version, the entry's own address and our product. The feed's version
// alone is not signed by anyone.
Status check_signed_entry(const PublicKey& key, const PackageRef& entry, std::string_view offered_version,
                          const Version& running, std::string_view product);
Status check_feed_vouched(const PublicKey& key, const Feed& feed, const Version& running, std::string_view product);

}  // namespace shell::update
