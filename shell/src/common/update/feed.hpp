// The update feed: a JSON document announcing the newest version and its packages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "semver.hpp"
#include "shell/json.hpp"
#include "shell/result.hpp"

namespace shell::update {

struct PackageRef {
  std::string url;
  std::string signature;
};

struct Feed {
  std::string version_text;
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PackageRef> platforms;  // empty when the feed has one top-level package
  std::optional<PackageRef> package;            // the top-level "url" and "signature"
  Json document;
};

// Parses and validates a whole feed. Fails on anything that makes it unusable:
// not a JSON object, no semantic version, a malformed "pub_date", a platform
// entry without "url" or "signature", a package address that is not absolute.
Result<Feed> parse_feed(std::string_view body);

// True for an RFC 3339 date-time ("2025-03-01T12:00:00Z", "...T12:00:00.5+01:00").
bool is_rfc3339(std::string_view text);

// The platform keys to try, in order: "<target>-<arch>-<kind>" when the
// installer kind is known ("nsis" or "msi"), then "<target>-<arch>".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, std::string_view kind);

// The package for this platform: the first key present, or the top-level one
// when the feed has no "platforms". Fails when neither is there.
Result<std::pair<std::string, PackageRef>> pick_package(const Feed& feed, const std::vector<std::string>& keys);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, also
// in their percent-encoded forms, in a feed address.
std::string expand_endpoint(std::string endpoint, std::string_view current_version, std::string_view target,
                            std::string_view arch, std::string_view bundle_type);

}  // namespace shell::update
