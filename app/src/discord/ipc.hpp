// The connection to the local Discord client: transport, frames, handshake and
// one command at a time. Used by the presence worker's thread only (the nonce
// counter excepted).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"
#include "shell/stop.hpp"

namespace lumora::discord {

// Received payloads larger than this are refused before they are read.
inline constexpr std::uint32_t max_frame_payload = 1'048'576;

// How long one exchange with Discord (a handshake, or a command and the
// frames up to its answer) may take before it counts as failed, so that a
// client that accepts a connection and never answers cannot hold the worker.
inline constexpr std::chrono::milliseconds default_read_limit{5000};

// A point on the real monotonic clock by which an I/O operation must end.
using Deadline = std::chrono::steady_clock::time_point;

// One open connection to a Discord client. Closed when destroyed.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Writes every byte or fails, also when the deadline passes first (a peer
  // that stops reading) or the transport's stop is requested.
  virtual shell::Status write_all(std::span<const std::byte> bytes, Deadline deadline) = 0;
  // Fills `out` completely or fails: end of stream, broken pipe, the
  // deadline passing first, or the transport's stop.
  virtual shell::Status read_exact(std::span<std::byte> out, Deadline deadline) = 0;
};

// Where Discord clients listen: ten numbered endpoints, 0 to 9.
class Transport {
 public:
  virtual ~Transport() = default;
  // Opens endpoint `index`, or fails when nothing trustworthy listens there.
  virtual shell::Result<std::unique_ptr<Pipe>> open(int index) = 0;
};

// The platform's transport: named pipes "\\.\pipe\discord-ipc-N" on Windows,
// Unix sockets "discord-ipc-N" in the runtime and temp folders elsewhere.
// With `stop` (which must outlive every open), each pipe's transfer ends as
// soon as stop is requested, whatever its deadline: the program's end does
// not wait for a Discord that stopped reading or answering.
std::unique_ptr<Transport> system_transport(const shell::StopSignal* stop = nullptr);

// The platform's transport looking at one place only (tests and the fake
// server): a folder on Unix, a pipe-name prefix on Windows; "discord-ipc-N" is
// appended. Same peer checks and stop as the system transport.
std::unique_ptr<Transport> transport_at(std::string place, const shell::StopSignal* stop = nullptr);

#ifndef _WIN32
// The folders searched for "discord-ipc-N", each ending in '/': for every set
// one of $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP and then /tmp (absolute paths
// only, duplicates skipped), the folder itself, then the Flatpak and Snap
// subfolders. `getenv` is injectable for tests.
std::vector<std::string> unix_socket_folders(const std::function<const char*(const char*)>& getenv);
#endif

// This process's id, as sent with every activity.
std::uint32_t current_process_id();

// Frame opcodes.
enum : std::uint32_t { op_handshake = 0, op_frame = 1, op_close = 2 };

struct Frame {
  std::uint32_t opcode = 0;
  nlohmann::json payload;  // null when the payload was not JSON
};

// Compact JSON; object keys come out in ascending byte order (nlohmann::json
// keeps them in a std::map). Invalid UTF-8 is replaced, never sent.
std::string to_compact_json(const nlohmann::json& value);

// Header (opcode, payload length, both little-endian 32-bit) and payload.
shell::Status write_frame(Pipe& pipe, std::uint32_t opcode, const nlohmann::json& payload, Deadline deadline);

// Reads one frame. Fails with "frame too big" (payload left unread) or
// "closed by Discord" (payload read and dropped); a non-JSON payload is null.
shell::Result<Frame> read_frame(Pipe& pipe, Deadline deadline);

// Process-wide command counter: 1, 2, ... Any thread.
std::uint64_t next_nonce();

// A monotonic clock: the program's clock's `now`, or a test's (the connect
// throttle and the worker's spacing; I/O deadlines always use the real clock).
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The connection state of one Discord client link. Worker thread only.
class DiscordIpc {
 public:
  explicit DiscordIpc(std::unique_ptr<Transport> transport,
                      MonotonicClock clock = &std::chrono::steady_clock::now,
                      std::chrono::milliseconds read_limit = default_read_limit);

  // Requires no open connection. At most one attempt per 15 seconds (counted
  // from the previous attempt's start, success or not); a throttled call fails
  // at once without touching the transport. Tries endpoints 0..9 and keeps the
  // first that answers the handshake with READY.
  bool connect(const std::string& client_id);

  bool connected() const { return pipe_ != nullptr; }
  // The application id of the open connection; empty when disconnected.
  const std::string& client_id() const { return client_id_; }

  // Sends one command and returns the payload carrying its nonce, or null
  // when eight frames came back without it. I/O failures are errors; the
  // connection stays open and the caller decides to close it.
  shell::Result<nlohmann::json> request(std::string_view command, nlohmann::json args);

  // Drops the connection, if any. Sends nothing.
  void close();

 private:
  std::unique_ptr<Transport> transport_;
  MonotonicClock clock_;
  std::chrono::milliseconds read_limit_;
  std::unique_ptr<Pipe> pipe_;
  std::string client_id_;
  std::optional<std::chrono::steady_clock::time_point> last_connect_attempt_;
};

}  // namespace lumora::discord
