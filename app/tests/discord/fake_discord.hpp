// A fake Discord desktop client for tests: listens where a real client would
// (a Unix socket, or a named pipe on Windows), answers the handshake and
// commands, and records every frame it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::discord::testing {

// A fresh place for endpoints, private to one test: a new folder on Unix
// (removed at the end), a unique pipe-name prefix on Windows.
class TempPlace {
 public:
  TempPlace();
  ~TempPlace();
  TempPlace(const TempPlace&) = delete;
  TempPlace& operator=(const TempPlace&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ReceivedFrame {
  std::uint32_t opcode = 0;
  nlohmann::json payload;  // null when not JSON
};

// The raw bytes of one frame, or of a frame header alone.
std::string frame_header(std::uint32_t opcode, std::uint32_t length);
std::string frame_bytes(std::uint32_t opcode, std::string_view payload);
std::string frame_bytes(std::uint32_t opcode, const nlohmann::json& payload);

// Discord's usual answer to a command: opcode 1, the same "cmd" and "nonce".
std::string answer_for(const nlohmann::json& command);

// Polls `done` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

class FakeDiscord {
 public:
  enum class Handshake {
    ready,   // opcode 1, "evt":"READY"
    error,   // opcode 1, "evt":"ERROR"
    close,   // opcode 2 with a code and message, then hang up
    silent,  // never answers
    raw,     // sends the bytes given to set_handshake_bytes
  };

  // What to send back for one command; `hang_up` ends the connection after
  // it; a non-zero `pace` sends the bytes one at a time with that pause.
  struct Reply {
    std::string bytes;
    bool hang_up = false;
    std::chrono::milliseconds pace{0};
  };
  using Responder = std::function<Reply(const nlohmann::json& command)>;
  // Sees every received frame, on the server's thread.
  using FrameListener = std::function<void(const ReceivedFrame&)>;

  // Starts listening at endpoint `index` of `place` (see TempPlace). Throws
  // std::runtime_error when it cannot.
  // `on_frame`, if given, sees every received frame from the first on.
  FakeDiscord(std::string place, int index, Handshake handshake = Handshake::ready, FrameListener on_frame = {});
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // Default: answer_for(command).
  void set_responder(Responder responder);
  void set_frame_listener(FrameListener listener);
  void set_handshake_bytes(std::string bytes);

  // Closes the current connection and the endpoint, as a quitting client does.
  void stop();

  std::vector<ReceivedFrame> received() const;
  // Received opcode-1 frames whose "cmd" is `command`.
  std::vector<nlohmann::json> commands(std::string_view command = "SET_ACTIVITY") const;
  int connections() const { return connections_.load(); }
  // Connections the client ended (as opposed to stop() or a reply's hang-up).
  int client_hang_ups() const { return hang_ups_.load(); }

  class Listener;
  class Link;

 private:
  void serve();
  void serve_link(Link& link);

  Handshake handshake_;
  mutable std::mutex mutex_;
  Responder responder_;
  std::string handshake_bytes_;
  FrameListener frame_listener_;
  std::vector<ReceivedFrame> received_;
  std::atomic<int> connections_{0};
  std::atomic<int> hang_ups_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

// A Discord that accepts connections and never reads or answers, as a hung
// client does: every read waits, and on Windows, whose pipe it makes with an
// inbound buffer of 16 bytes, so does a write of more than that (a handshake).
// Keeps each connection open until it is destroyed.
class DeafDiscord {
 public:
  // Listens at endpoint `index` of `place` (see TempPlace). Throws
  // std::runtime_error when it cannot.
  DeafDiscord(std::string place, int index);
  ~DeafDiscord();
  DeafDiscord(const DeafDiscord&) = delete;
  DeafDiscord& operator=(const DeafDiscord&) = delete;

  int connections() const { return connections_.load(); }

  class Listener;

 private:
  void serve();

  std::atomic<int> connections_{0};
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

}  // namespace lumora::discord::testing
