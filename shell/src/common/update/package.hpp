// What a downloaded package holds, recognised by content: a Windows executable
// (the NSIS installer), an MSI package, or a zip archive holding one of them.
#pragma once

#include <string>
#include <vector>

#include "shell/result.hpp"

namespace shell::update {

enum class PackageKind { nsis, msi };

// The largest package, and the largest installer inside a zip one: the
// installer is about 1.2 MiB, so this is ample, and the updater never holds
// more than a few times it.
inline constexpr std::size_t max_package_size = std::size_t(64) << 20;

struct Installer {
  PackageKind kind;
  std::string file_name;              // what it is written as: "<name>.exe" or "<name>.msi"
  std::vector<unsigned char> bytes;
};

// A PE image: "MZ", then "PE\0\0" where the DOS header points.
bool is_pe_executable(const std::vector<unsigned char>& bytes);
// An OLE compound file, the container of every MSI package.
bool is_compound_file(const std::vector<unsigned char>& bytes);

// The installer in a package. A zip archive yields its ".exe" or ".msi" entry,
// whose content must then be of that kind too.
Result<Installer> installer_from_package(const std::vector<unsigned char>& package);

// The one entry of a zip archive whose name ends with ".exe" or ".msi" (any
// case), inflated and checked against its CRC. Fails on none, several, or a
// damaged archive. Entries larger than `limit` are refused.
struct ZipEntry {
  std::string name;
  std::vector<unsigned char> bytes;
};
Result<ZipEntry> zip_installer_entry(const std::vector<unsigned char>& zip, std::size_t limit);

// Command-line text for Windows programs: each argument quoted the way
// CommandLineToArgvW reads it back.
std::string quote_windows_arg(const std::string& arg);
std::string join_windows_args(const std::vector<std::string>& args);

// Of the old copy's arguments, those handed on to the new one: only the ones
// Lumora knows ("--minimized"), once. Anything else could reach the
// installer's own switch parser (NSIS takes a " /D=" token as its folder).
std::vector<std::string> forwarded_args(const std::vector<std::string>& args);

// The parameters an installer is started with in install mode "quiet", for the
// old copy's arguments `args`. For MSI the program is msiexec and `file` the package.
std::string nsis_parameters(const std::vector<std::string>& args);
std::string msi_parameters(const std::string& file, const std::vector<std::string>& args);

}  // namespace shell::update
