// What the program may fetch itself (a song's cover), through the shell's
// HTTP client, and what it may do with an image it fetched.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace shell {

struct FetchRequest {
  std::string url;  // https, or plain http to this machine
  // The answer's body may not be larger than this.
  std::size_t max_body = 1 << 20;
  // The whole transfer must end within this time.
  std::chrono::seconds deadline{30};
};

struct FetchAnswer {
  int status = 0;
  std::vector<unsigned char> body;
};

}  // namespace shell
