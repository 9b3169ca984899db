// A small URL parser: enough to compare origins, hosts and paths the way a
// browser's parser does (scheme and host lower-cased, default ports dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

struct Url {
  std::string text;      // the address as given
  std::string scheme;    // lower case, without ':'
  bool has_host = false; // true when an authority ("//...") was present
  std::string host;      // lower case; IPv6 keeps its brackets
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;      // "/" for http(s) addresses without a path
  std::string query;     // without '?'
  std::string fragment;  // without '#'

  // "scheme://host[:port]", or "" when the address has no host.
  std::string origin() const;
  // "host[:port]", as location.host shows it.
  std::string host_port() const;
};

// Parses an absolute address. Fails on text without a scheme, with a bad port,
// with control characters, or with a space in the host. Spaces elsewhere (the
// body of a data: address) are kept as given.
Result<Url> parse_url(std::string_view text);

// True when host is exactly `base` or ends with "." + base.
bool host_is_or_under(std::string_view host, std::string_view base);

// Hosts that never leave this machine: "localhost", 127.0.0.0/8 in four
// decimal parts and [::1], as parse_url gives them (lower case, IPv6 in
// brackets). Nothing else: 0.0.0.0, 2130706433, [::ffff:127.0.0.1] and
// localhost.example are not, whatever a resolver would make of them.
bool is_loopback_host(std::string_view host);

}  // namespace shell
