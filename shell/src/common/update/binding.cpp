#include "binding.hpp"

#include <vector>

#include "shell/url.hpp"

namespace shell::update {
namespace {

// "<name>:<value>" at the front of `rest`, up to the next space or the end.
bool take_field(std::string_view& rest, std::string_view name, std::string& out) {
  if (rest.substr(0, name.size()) != name || rest.size() <= name.size() || rest[name.size()] != ':') return false;
  rest.remove_prefix(name.size() + 1);
  const auto end = rest.find(' ');
  const std::string_view value = rest.substr(0, end);
  if (value.empty()) return false;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  out.assign(value);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Binding> parse_binding(std::string_view comment) {
  const std::string quoted = "\"" + std::string(comment.substr(0, 200)) + (comment.size() > 200 ? "…\"" : "\"");
  const auto refused = [&] {
    return fail("the package's trusted comment " + quoted +
                " is not \"version:<version> file:<file> product:<identifier>\"");
  };
  Binding b;
  std::string_view rest = comment;
  if (!take_field(rest, "version", b.version)) return refused();
  if (rest.substr(0, 1) != " ") return refused();
  rest.remove_prefix(1);
  if (!take_field(rest, "file", b.file)) return refused();
  if (rest.substr(0, 1) != " ") return refused();
  rest.remove_prefix(1);
  if (!take_field(rest, "product", b.product) || !rest.empty()) return refused();
  return b;
}

std::string last_path_segment(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->has_host) return {};
  const std::string_view path = url->path;
  const std::string_view raw = path.substr(path.rfind('/') + 1);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  // An encoded slash would make a file name of two segments.
  if (out.find('/') != std::string::npos || out.find('\\') != std::string::npos) return {};
  return out;
}

Status check_binding(std::string_view comment, std::string_view offered_version, const Version& running,
                     std::string_view package_url, std::string_view product) {
  auto b = parse_binding(comment);
  if (!b) return fail(b.error().message);
  if (b->version != offered_version)
    return fail("the package is signed for version " + b->version + ", not the offered " + std::string(offered_version));
  auto version = parse_version(b->version);
  if (!version) return fail("the package's signed version: " + version.error().message);
  if (compare(*version, running) <= 0)
    return fail("the package is signed for version " + b->version + ", which is not newer than the running one");
  const std::string file = last_path_segment(package_url);
  if (b->file != file)
    return fail("the package is signed as file \"" + b->file + "\", not \"" + file + "\" as its address says");
  if (b->product != product)
    return fail("the package is signed for product \"" + b->product + "\", not \"" + std::string(product) + "\"");
  return {};
}

Status check_signed_entry(const PublicKey& key, const PackageRef& entry, std::string_view offered_version,
                          const Version& running, std::string_view product) {
  auto sig = parse_signature(entry.signature);
  if (!sig) return fail(sig.error().message);
  if (auto ok = verify_trusted_comment(key, *sig); !ok) return ok;
  return check_binding(sig->trusted_comment, offered_version, running, entry.url, product);
}

Status check_feed_vouched(const PublicKey& key, const Feed& feed, const Version& running, std::string_view product) {
  std::vector<const PackageRef*> entries;
  if (feed.package) entries.push_back(&*feed.package);
  for (const auto& [name, entry] : feed.platforms) entries.push_back(&entry);
  std::string first_reason = "the feed lists no package";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto ok = check_signed_entry(key, *entries[i], feed.version_text, running, product);
    if (ok) return {};
    if (i == 0) first_reason = ok.error().message;
  }
  return fail("the feed's version " + feed.version_text + " is vouched for by none of its packages: " + first_reason);
}

}  // namespace shell::update
