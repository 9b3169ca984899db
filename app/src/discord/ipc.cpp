#include "ipc.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <new>
#include <utility>

namespace lumora::discord {
namespace {

constexpr int endpoint_count = 10;
constexpr std::chrono::seconds connect_spacing{15};
constexpr int max_answer_frames = 8;
constexpr std::size_t read_chunk = 64 * 1024;

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

std::uint32_t get_le32(const std::array<std::byte, 8>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

bool is_ready(const nlohmann::json& payload) {
  if (!payload.is_object()) return false;
  auto evt = payload.find("evt");
  return evt != payload.end() && evt->is_string() && evt->get_ref<const std::string&>() == "READY";
}

bool carries_nonce(const nlohmann::json& payload, const std::string& nonce) {
  if (!payload.is_object()) return false;
  auto n = payload.find("nonce");
  return n != payload.end() && n->is_string() && n->get_ref<const std::string&>() == nonce;
}

}  // namespace

std::string to_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

shell::Status write_frame(Pipe& pipe, std::uint32_t opcode, const nlohmann::json& payload, Deadline deadline) {
  std::string buffer;
  try {
    std::string text = to_compact_json(payload);
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return shell::fail("frame too big");
    buffer.reserve(8 + text.size());
    put_le32(buffer, opcode);
    put_le32(buffer, static_cast<std::uint32_t>(text.size()));
    buffer += text;
  } catch (const std::exception& e) {
    return shell::fail(std::string("cannot serialize frame: ") + e.what());
  }
  return pipe.write_all(std::as_bytes(std::span(buffer.data(), buffer.size())), deadline);
}

shell::Result<Frame> read_frame(Pipe& pipe, Deadline deadline) {
  std::array<std::byte, 8> header{};
  if (auto st = pipe.read_exact(header, deadline); !st) return shell::Unexpected<shell::Error>{st.error()};
  const std::uint32_t opcode = get_le32(header, 0);
  const std::uint32_t length = get_le32(header, 4);
  if (length > max_frame_payload) return shell::fail("frame too big");

  // Grown as bytes arrive, so that a header alone costs no megabyte.
  std::string payload;
  try {
    while (payload.size() < length) {
      const std::size_t done = payload.size();
      const std::size_t chunk = std::min<std::size_t>(length - done, read_chunk);
      payload.resize(done + chunk);
      auto st = pipe.read_exact(std::as_writable_bytes(std::span(payload.data() + done, chunk)), deadline);
      if (!st) return shell::Unexpected<shell::Error>{st.error()};
    }
  } catch (const std::bad_alloc&) {
    return shell::fail("out of memory");
  }
  if (opcode == op_close) return shell::fail("closed by Discord");

  Frame frame;
  frame.opcode = opcode;
  frame.payload = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (frame.payload.is_discarded()) frame.payload = nullptr;
  return frame;
}

std::uint64_t next_nonce() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

DiscordIpc::DiscordIpc(std::unique_ptr<Transport> transport, MonotonicClock clock,
                       std::chrono::milliseconds read_limit)
    : transport_(std::move(transport)), clock_(std::move(clock)), read_limit_(read_limit) {}

bool DiscordIpc::connect(const std::string& client_id) {
  close();
  const auto now = clock_();
  if (last_connect_attempt_ && now - *last_connect_attempt_ < connect_spacing) return false;
  last_connect_attempt_ = now;

  const nlohmann::json hello = {{"client_id", client_id}, {"v", 1}};
  for (int index = 0; index < endpoint_count; ++index) {
    auto opened = transport_->open(index);
    if (!opened) continue;
    std::unique_ptr<Pipe> pipe = std::move(*opened);
    const Deadline deadline = std::chrono::steady_clock::now() + read_limit_;
    if (!write_frame(*pipe, op_handshake, hello, deadline)) continue;
    auto answer = read_frame(*pipe, deadline);
    if (!answer || answer->opcode != op_frame || !is_ready(answer->payload)) continue;
    pipe_ = std::move(pipe);
    client_id_ = client_id;
    return true;
  }
  return false;
}

shell::Result<nlohmann::json> DiscordIpc::request(std::string_view command, nlohmann::json args) {
  if (!pipe_) return shell::fail("not connected");
  const std::string nonce = std::to_string(next_nonce());
  nlohmann::json message = {{"args", std::move(args)}, {"cmd", command}, {"nonce", nonce}};
  const Deadline deadline = std::chrono::steady_clock::now() + read_limit_;
  if (auto st = write_frame(*pipe_, op_frame, message, deadline); !st) {
    return shell::Unexpected<shell::Error>{st.error()};
  }

  for (int i = 0; i < max_answer_frames; ++i) {
    auto frame = read_frame(*pipe_, deadline);
    if (!frame) return shell::Unexpected<shell::Error>{frame.error()};
    if (carries_nonce(frame->payload, nonce)) return std::move(frame->payload);
  }
  return nlohmann::json(nullptr);
}

void DiscordIpc::close() {
  pipe_.reset();
  client_id_.clear();
}

}  // namespace lumora::discord
