// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // build metadata; ignored by precedence
};

// Strict form: no leading "v", no leading zeros in numbers, no empty identifiers.
Result<Version> parse_version(std::string_view text);

// <0, 0 or >0 by precedence (build metadata does not count).
int compare(const Version& a, const Version& b);

}  // namespace shell::update
