// Digests of the shell's one cryptographic library (libgcrypt), for names that
// must not be steered: nobody can choose two texts with one SHA-256.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// Any thread. SHA-256 of `data`, 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace shell
