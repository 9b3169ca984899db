// Beside the updater's signature checks: the library that links libgcrypt.
#include "shell/digest.hpp"

#include "minisign.hpp"

namespace shell {

std::string sha256_hex(std::string_view data) {
  return update::sha256_hex(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace shell
