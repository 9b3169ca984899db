// Fuzzes what Discord sends us: the frame reader, the handshake and the search
// for a command's answer. The input is the byte stream coming back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ipc.hpp"

namespace {

using namespace lumora::discord;

// Every endpoint reads on from the same input, so a refused handshake at one
// index leaves the rest of the bytes to the next.
struct Stream {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

class StreamPipe final : public Pipe {
 public:
  explicit StreamPipe(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  shell::Status write_all(std::span<const std::byte>, Deadline) override { return {}; }
  shell::Status read_exact(std::span<std::byte> out, Deadline) override {
    if (s_->size - s_->pos < out.size()) {
      s_->pos = s_->size;
      return shell::fail("end of stream");
    }
    if (!out.empty()) std::memcpy(out.data(), s_->data + s_->pos, out.size());
    s_->pos += out.size();
    return {};
  }

 private:
  std::shared_ptr<Stream> s_;
};

class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  shell::Result<std::unique_ptr<Pipe>> open(int) override {
    if (s_->pos >= s_->size) return shell::fail("nothing there");
    return std::unique_ptr<Pipe>(std::make_unique<StreamPipe>(s_));
  }

 private:
  std::shared_ptr<Stream> s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    StreamPipe pipe(std::make_shared<Stream>(Stream{data, size}));
    while (true) {
      auto frame = read_frame(pipe, Deadline::max());
      if (!frame) break;
      (void)to_compact_json(frame->payload);
    }
  }
  {
    auto stream = std::make_shared<Stream>(Stream{data, size});
    DiscordIpc ipc(std::make_unique<StreamTransport>(stream),
                   [] { return std::chrono::steady_clock::time_point{}; });
    if (ipc.connect("1234567890")) {
      for (int i = 0; i < 3; ++i) {
        auto answer = ipc.request("SET_ACTIVITY", {{"pid", 1}});
        if (!answer) break;
        if (answer->is_object() && answer->contains("evt")) (void)answer->at("evt").is_string();
      }
    }
  }
  return 0;
}
