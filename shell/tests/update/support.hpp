// Helpers shared by the updater's tests: files, fake installers, zip archives.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace update_test {

using Bytes = std::vector<unsigned char>;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The random number in the name keeps runs and tests with the same tag apart. Nothing here deletes
// the folder, so removing it is left to the caller.
inline std::filesystem::path temp_dir(const std::string& tag) {
  std::random_device r;
  auto dir = std::filesystem::temp_directory_path() / ("lumora-" + tag + "-" + std::to_string(r()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A file that cannot be opened gives empty Bytes, the same as an empty file, so a wrong path shows
// up only later, in whatever uses the bytes.
inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The smallest thing the package check takes for a Windows executable.
inline Bytes fake_pe(std::size_t size = 512) {
  // The writes below reach index 0x83, so size must be at least 132. The 0x90 filler is also why
  // zero bytes have to be set explicitly.
  Bytes b(size, 0x90);
  b[0] = 'M';
  b[1] = 'Z';
  // The four bytes from 0x3c are the little-endian offset of the PE header: 80 00 00 00 is 128,
  // exactly where the PE signature is put below.
  b[0x3c] = 0x80;
  b[0x3d] = b[0x3e] = b[0x3f] = 0;
  b[0x80] = 'P';
  b[0x81] = 'E';
  b[0x82] = b[0x83] = 0;
  return b;
}

// An OLE compound file header (the container of MSI packages).
inline Bytes fake_msi(std::size_t size = 1024) {
  // The magic takes eight bytes, so size must not be smaller than that.
  Bytes b(size, 0);
  const unsigned char magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(magic), std::end(magic), b.begin());
  return b;
}

// Low byte first, as zip wants its numbers: 0x04034b50 through put32 comes out as 50 4b 03 04,
// which begins with the letters PK.
inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

struct ZipFile {
  std::string name;
  Bytes data;
  // False stores the data unchanged, under method 0 instead of 8.
  bool deflate = true;
};

// A zip archive as common tools write it: local headers, central directory, end record.
inline Bytes make_zip(const std::vector<ZipFile>& files) {
  // Local headers and data go straight to out, while the central directory grows in dir and is
  // appended after the loop, once each entry's offset is known.
  Bytes out, dir;
  for (const auto& f : files) {
    Bytes packed = f.data;
    if (f.deflate) {
      z_stream z{};
      // Negative window bits give a raw deflate stream; a zip entry must not carry the zlib header
      // and checksum.
      deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // With room for the worst case, the single deflate call with Z_FINISH below can complete the
      // stream.
      packed.resize(deflateBound(&z, static_cast<uLong>(f.data.size())));
      z.next_in = const_cast<unsigned char*>(f.data.data());
      z.avail_in = static_cast<uInt>(f.data.size());
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, Z_FINISH);
      packed.resize(z.total_out);
      deflateEnd(&z);
    }
    // The checksum covers the unpacked data, whichever method is used.
    const auto crc = static_cast<std::uint32_t>(crc32(0, f.data.data(), static_cast<uInt>(f.data.size())));
    // Taken before the local header is written, since the central directory entry must point at
    // that header's first byte.
    const auto local = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, f.deflate ? 8 : 0);
    put32(out, 0);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, static_cast<std::uint32_t>(f.data.size()));
    put16(out, static_cast<std::uint32_t>(f.name.size()));
    put16(out, 0);
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.insert(out.end(), packed.begin(), packed.end());

    put32(dir, 0x02014b50);
    put16(dir, 20);
    put16(dir, 20);
    put16(dir, 0);
    put16(dir, f.deflate ? 8 : 0);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, static_cast<std::uint32_t>(packed.size()));
    put32(dir, static_cast<std::uint32_t>(f.data.size()));
    put16(dir, static_cast<std::uint32_t>(f.name.size()));
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    put32(dir, local);
    dir.insert(dir.end(), f.name.begin(), f.name.end());
  }
  const auto dir_at = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, as entries on this disk and entries in all. Both fields are 16 bits
  // wide.
  put16(out, static_cast<std::uint32_t>(files.size()));
  put16(out, static_cast<std::uint32_t>(files.size()));
  put32(out, static_cast<std::uint32_t>(dir.size()));
  put32(out, dir_at);
  put16(out, 0);
  return out;
}

}  // namespace update_test
