#include "package.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace shell::update {
namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

bool ends_with_ci(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); });
}

// Sizes come from 32-bit zip fields and entries are capped below 4 GiB, so one
// call does it; a spare output byte shows a stream longer than stated.
Result<Bytes> inflate_raw(const unsigned char* data, std::size_t size, std::size_t expected) {
  Bytes out(expected + 1);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("zip: the decompressor could not start");
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != expected) return fail("zip: the entry does not inflate to its stated size");
  out.resize(expected);
  return out;
}

}  // namespace

bool is_pe_executable(const Bytes& b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return false;
  const std::uint32_t pe = le32(b, 0x3c);
  return pe <= b.size() - 4 && b[pe] == 'P' && b[pe + 1] == 'E' && b[pe + 2] == 0 && b[pe + 3] == 0;
}

bool is_compound_file(const Bytes& b) {
  static const unsigned char magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return b.size() >= 512 && std::memcmp(b.data(), magic, sizeof magic) == 0;
}

Result<ZipEntry> zip_installer_entry(const Bytes& zip, std::size_t limit) {
  // The end-of-central-directory record: 22 bytes plus a comment of up to 64 KiB.
  if (zip.size() < 22) return fail("zip: too short");
  std::size_t eocd = std::string::npos;
  for (std::size_t at = zip.size() - 22;; --at) {
    if (le32(zip, at) == 0x06054b50 && at + 22 + le16(zip, at + 20) == zip.size()) {
      eocd = at;
      break;
    }
    if (at == 0 || zip.size() - at > 22 + 0xffff) break;
  }
  if (eocd == std::string::npos) return fail("zip: no end of central directory");
  const std::uint32_t count = le16(zip, eocd + 10), dir_size = le32(zip, eocd + 12), dir_at = le32(zip, eocd + 16);
  if (count == 0xffff || dir_at == 0xffffffff) return fail("zip: zip64 archives are not supported");
  if (std::uint64_t(dir_at) + dir_size > eocd) return fail("zip: the central directory lies outside the archive");

  std::optional<std::size_t> found_at;
  std::string found_name;
  std::size_t at = dir_at;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > eocd || le32(zip, at) != 0x02014b50) return fail("zip: damaged central directory");
    const std::size_t name_len = le16(zip, at + 28), extra = le16(zip, at + 30), comment = le16(zip, at + 32);
    if (at + 46 + name_len + extra + comment > eocd) return fail("zip: damaged central directory");
    std::string name(zip.begin() + static_cast<std::ptrdiff_t>(at + 46),
                     zip.begin() + static_cast<std::ptrdiff_t>(at + 46 + name_len));
    if (ends_with_ci(name, ".exe") || ends_with_ci(name, ".msi")) {
      if (found_at) return fail("zip: more than one installer inside");
      found_at = at;
      found_name = std::move(name);
    }
    at += 46 + name_len + extra + comment;
  }
  if (!found_at) return fail("zip: no installer inside");

  const std::size_t c = *found_at;
  const std::uint32_t flags = le16(zip, c + 8), method = le16(zip, c + 10), crc = le32(zip, c + 16),
                      packed = le32(zip, c + 20), size = le32(zip, c + 24), local = le32(zip, c + 42);
  if (flags & 1) return fail("zip: the installer entry is encrypted");
  if (size > limit || size > 0xfffffffeu) return fail("zip: the installer entry is too large");
  if (std::uint64_t(local) + 30 > zip.size() || le32(zip, local) != 0x04034b50) return fail("zip: damaged local header");
  const std::uint64_t data_at = std::uint64_t(local) + 30 + le16(zip, local + 26) + le16(zip, local + 28);
  if (data_at + packed > zip.size()) return fail("zip: the entry lies outside the archive");
  const unsigned char* data = zip.data() + data_at;

  Bytes out;
  if (method == 0) {
    if (packed != size) return fail("zip: a stored entry whose sizes differ");
    out.assign(data, data + size);
  } else if (method == 8) {
    // Deflate shrinks by 1032:1 at best: a larger stated size is a lie.
    if (size > std::uint64_t(packed) * 1032 + 1024) return fail("zip: the entry's stated size is impossible");
    auto inflated = inflate_raw(data, packed, size);
    if (!inflated) return fail(inflated.error().message);
    out = std::move(*inflated);
  } else {
    return fail("zip: unsupported compression method " + std::to_string(method));
  }
  if (crc32(crc32(0L, Z_NULL, 0), out.data(), static_cast<uInt>(out.size())) != crc) return fail("zip: the installer entry fails its CRC check");
  return ZipEntry{std::move(found_name), std::move(out)};
}

Result<Installer> installer_from_package(const Bytes& package) {
  if (is_pe_executable(package)) return Installer{PackageKind::nsis, "lumora-setup.exe", package};
  if (is_compound_file(package)) return Installer{PackageKind::msi, "lumora-setup.msi", package};
  if (package.size() >= 4 && le32(package, 0) == 0x04034b50) {
    auto entry = zip_installer_entry(package, max_package_size);
    if (!entry) return fail(entry.error().message);
    if (ends_with_ci(entry->name, ".exe") && is_pe_executable(entry->bytes))
      return Installer{PackageKind::nsis, "lumora-setup.exe", std::move(entry->bytes)};
    if (ends_with_ci(entry->name, ".msi") && is_compound_file(entry->bytes))
      return Installer{PackageKind::msi, "lumora-setup.msi", std::move(entry->bytes)};
    return fail("zip: \"" + entry->name + "\" is not the installer its name says");
  }
  return fail("the package is neither an installer nor a zip archive holding one");
}

std::string quote_windows_arg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string join_windows_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quote_windows_arg(a);
  }
  return out;
}

std::vector<std::string> forwarded_args(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--minimized") != args.end()) return {"--minimized"};
  return {};
}

std::string nsis_parameters(const std::vector<std::string>& args) {
  std::string out = "/S /UPDATE /ARGS";
  if (!args.empty()) out += " " + join_windows_args(args);
  return out;
}

std::string msi_parameters(const std::string& file, const std::vector<std::string>& args) {
  // A property value is quoted with double quotes; a quote inside is doubled.
  std::string value;
  for (char c : join_windows_args(args)) {
    if (c == '"') value += '"';
    value += c;
  }
  return "/i " + quote_windows_arg(file) + " /quiet /promptrestart LAUNCHAPPARGS=\"" + value + "\"";
}

}  // namespace shell::update
