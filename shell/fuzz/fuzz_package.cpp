// Package kinds and the zip reader, on any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../src/common/update/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::update;
  const std::vector<unsigned char> bytes(data, data + size);
  (void)installer_from_package(bytes);
  (void)zip_installer_entry(bytes, 1 << 20);
  return 0;
}
