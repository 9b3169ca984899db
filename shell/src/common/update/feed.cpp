#include "feed.hpp"

#include "shell/url.hpp"

namespace shell::update {
namespace {

// An optional text field: absent or null is fine, any other type is not.
Result<std::optional<std::string>> optional_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("feed: \"") + key + "\" must be a string");
  return std::optional<std::string>{it->get<std::string>()};
}

Result<std::string> package_address(const Json& value, const std::string& where) {
  if (!value.is_string()) return fail("feed: " + where + " \"url\" must be a string");
  auto text = value.get<std::string>();
  auto url = parse_url(text);
  if (!url || !url->has_host) return fail("feed: " + where + " \"url\" is not an absolute address");
  return text;
}

Result<PackageRef> package_entry(const Json& entry, const std::string& where) {
  if (!entry.is_object()) return fail("feed: " + where + " must be an object");
  auto url = entry.find("url");
  auto sig = entry.find("signature");
  if (url == entry.end()) return fail("feed: " + where + " has no \"url\"");
  if (sig == entry.end()) return fail("feed: " + where + " has no \"signature\"");
  auto address = package_address(*url, where);
  if (!address) return fail(address.error().message);
  if (!sig->is_string()) return fail("feed: " + where + " \"signature\" must be a string");
  return PackageRef{*address, sig->get<std::string>()};
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  std::size_t at = 19;
  if (s[at] == '.') {
    const auto start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at == s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  int oh, om;
  if ((s[at] != '+' && s[at] != '-') || !digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
      !digits(s, at + 4, 2, om) || at + 6 != s.size())
    return false;
  return oh <= 23 && om <= 59;
}

Result<Feed> parse_feed(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail("feed: " + parsed.error().message);
  if (!parsed->is_object()) return fail("feed: not a JSON object");
  const Json& doc = *parsed;
  Feed feed;

  auto version = doc.find("version");
  if (version == doc.end()) version = doc.find("name");
  if (version == doc.end()) return fail("feed: no \"version\"");
  if (!version->is_string()) return fail("feed: the version must be a string");
  feed.version_text = version->get<std::string>();
  auto v = parse_version(feed.version_text);
  if (!v) return fail("feed: " + v.error().message);
  feed.version = std::move(*v);

  auto notes = optional_text(doc, "notes");
  if (!notes) return fail(notes.error().message);
  feed.notes = std::move(*notes);
  auto date = optional_text(doc, "pub_date");
  if (!date) return fail(date.error().message);
  if (*date && !is_rfc3339(**date)) return fail("feed: \"pub_date\" is not an RFC 3339 date-time");
  feed.pub_date = std::move(*date);

  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return fail("feed: \"platforms\" must be an object");
    for (const auto& [key, entry] : platforms->items()) {
      auto ref = package_entry(entry, "platform \"" + key + "\"");
      if (!ref) return fail(ref.error().message);
      feed.platforms.emplace(key, std::move(*ref));
    }
  } else {
    auto ref = package_entry(doc, "the top level");
    if (!ref) return fail(ref.error().message);
    feed.package = std::move(*ref);
  }
  feed.document = std::move(*parsed);
  return feed;
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, std::string_view kind) {
  const std::string base = std::string(target) + "-" + std::string(arch);
  if (kind == "nsis" || kind == "msi") return {base + "-" + std::string(kind), base};
  return {base};
}

Result<std::pair<std::string, PackageRef>> pick_package(const Feed& feed, const std::vector<std::string>& keys) {
  if (feed.package) return std::pair<std::string, PackageRef>{"", *feed.package};
  for (const auto& key : keys)
    if (auto it = feed.platforms.find(key); it != feed.platforms.end())
      return std::pair<std::string, PackageRef>{it->first, it->second};
  return fail("feed: no package for platform " + (keys.empty() ? std::string("?") : keys.back()));
}

std::string expand_endpoint(std::string endpoint, std::string_view current_version, std::string_view target,
                            std::string_view arch, std::string_view bundle_type) {
  const std::pair<std::string_view, std::string_view> vars[] = {
      {"current_version", current_version}, {"target", target}, {"arch", arch}, {"bundle_type", bundle_type}};
  // One pass over the address, so that a value is never expanded again.
  std::string out;
  std::string_view rest = endpoint;
  while (!rest.empty()) {
    bool replaced = false;
    for (auto [name, value] : vars) {
      for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"{{", "}}"}, {"%7B%7B", "%7D%7D"}}) {
        const std::string pattern = std::string(open) + std::string(name) + std::string(close);
        if (rest.substr(0, pattern.size()) == pattern) {
          out += value;
          rest.remove_prefix(pattern.size());
          replaced = true;
          break;
        }
      }
      if (replaced) break;
    }
    if (!replaced) {
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace shell::update
