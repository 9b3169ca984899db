#include "shell/url.hpp"

#include <algorithm>
#include <cctype>

namespace shell {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::string Url::host_port() const {
  if (!port) return host;
  return host + ":" + std::to_string(*port);
}

std::string Url::origin() const {
  if (!has_host || host.empty()) return {};
  return scheme + "://" + host_port();
}

bool host_is_or_under(std::string_view host, std::string_view base) {
  if (base.empty()) return false;
  if (host == base) return true;
  return host.size() > base.size() + 1 && host.substr(host.size() - base.size()) == base &&
         host[host.size() - base.size() - 1] == '.';
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // Four decimal parts of at most 255, the first 127.
  int parts = 0, value = -1;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (value < 0 || (parts == 0 && value != 127)) return false;
      ++parts;
      value = -1;
    } else if (host[i] >= '0' && host[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (host[i] - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4;
}

Result<Url> parse_url(std::string_view text) {
  Url url;
  url.text = std::string(text);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("the address holds a control character");
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("the address has no scheme");
  auto scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return fail("the scheme is not valid");
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail("the scheme is not valid");
  }
  url.scheme = to_lower(scheme);
  std::string_view rest = text.substr(colon + 1);

  auto cut = [](std::string_view& s, char mark) -> std::optional<std::string_view> {
    auto at = s.find(mark);
    if (at == std::string_view::npos) return std::nullopt;
    auto tail = s.substr(at + 1);
    s = s.substr(0, at);
    return tail;
  };
  if (auto frag = cut(rest, '#')) url.fragment = std::string(*frag);
  if (auto query = cut(rest, '?')) url.query = std::string(*query);

  if (rest.substr(0, 2) == "//") {
    url.has_host = true;
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // Spaces may stand in an opaque path (a data: address), never in a host.
    if (authority.find(' ') != std::string_view::npos) return fail("the host holds a space");
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("the IPv6 host is not closed");
      host = authority.substr(0, close + 1);
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail("unexpected text after the host");
        port = after.substr(1);
      }
    } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    url.host = to_lower(host);
    if (!port.empty()) {
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("the port is not a number");
      unsigned long value = std::stoul(std::string(port));
      if (value > 65535) return fail("the port is out of range");
      if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
    }
    if ((url.scheme == "http" || url.scheme == "https") && url.host.empty()) return fail("the address has no host");
  }
  url.path = std::string(rest);
  if (url.path.empty() && url.has_host && default_port(url.scheme)) url.path = "/";
  return url;
}

}  // namespace shell
