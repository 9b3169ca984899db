// An in-memory Pipe: reads come from a fixed input, writes are collected.
#pragma once

#include <cstring>
#include <string>

#include "ipc.hpp"

namespace lumora::discord::testing {

// Memory never makes anyone wait.
inline constexpr Deadline no_deadline = Deadline::max();

// Reading and writing share no state: bytes appended to written can't be read back, and input_ is
// fixed at construction. Both calls ignore their deadline.
class MemoryPipe final : public Pipe {
 public:
  explicit MemoryPipe(std::string input = {}) : input_(std::move(input)) {}

  shell::Status write_all(std::span<const std::byte> bytes, Deadline) override {
    if (fail_writes) return shell::fail("write refused");
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

  shell::Status read_exact(std::span<std::byte> out, Deadline) override {
    // Subtracting consumed from the size needs consumed to stay within input_. A short read copies
    // nothing but uses up the rest: with 3 bytes left and 4 asked for, consumed jumps to the end.
    if (input_.size() - consumed < out.size()) {
      consumed = input_.size();
      return shell::fail("end of stream");
    }
    std::memcpy(out.data(), input_.data() + consumed, out.size());
    consumed += out.size();
    return {};
  }

  std::string written;
  std::size_t consumed = 0;
  bool fail_writes = false;

 private:
  std::string input_;
};

}  // namespace lumora::discord::testing
