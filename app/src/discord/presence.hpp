// Discord presence: the message showing one song, the channel to the presence
// worker, and the worker that shows the newest message as the user's Discord
// activity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc.hpp"
#include "shell/result.hpp"

namespace shell {
class App;
}

namespace lumora::discord {

// A request to show one song.
struct DiscordPresence {
  std::string client_id;    // Discord application id, decimal digits
  std::string details;      // title
  std::string state;        // artist
  std::string large_text;   // album
  std::string large_image;  // cover-art URL
  std::int64_t start = 0;   // Unix seconds the song (virtually) started
  std::int64_t end = 0;     // Unix seconds it ends; 0 = unknown

  bool operator==(const DiscordPresence&) const = default;
};

// One message to the worker: a presence to show, or absent to clear.
using PresenceMessage = std::optional<DiscordPresence>;

// Trims Unicode White_Space at both ends, keeps at most 128 characters
// (scalar values) and pads with spaces to at least 2. Invalid UTF-8 bytes
// become U+FFFD.
std::string clean_activity_text(std::string_view text);

// The "activity" object for `p`; `with_status_display` adds
// "status_display_type" (some Discord versions answer it with an error).
nlohmann::json activity_json(const DiscordPresence& p, std::string_view service_origin,
                             bool with_status_display);

// Whether showing `pending` would change nothing, given what Discord shows
// (`last_sent`, absent when nothing). Start and end are compared in 3-second
// steps so that the jitter of each report's position sends nothing.
bool same_as_shown(const PresenceMessage& pending, const PresenceMessage& last_sent);

// ---- channel --------------------------------------------------------------

namespace detail {
struct ChannelState;
struct SenderCore;
}  // namespace detail

// The sending end of the worker's channel: a cheap copyable handle. Any thread.
// When the last copy goes, the channel closes and the worker ends.
class PresenceSender {
 public:
  PresenceSender() = default;  // sends nowhere
  // Never blocks; drops the message when the worker is gone.
  void send(PresenceMessage message) const noexcept;

 private:
  friend struct PresenceChannel;
  std::shared_ptr<detail::SenderCore> core_;
};

// The receiving end. One thread only.
class PresenceReceiver {
 public:
  enum class Status { message, timeout, closed };
  struct Received {
    Status status = Status::timeout;
    PresenceMessage message;  // the newest queued one, for Status::message
  };

  PresenceReceiver(PresenceReceiver&&) noexcept = default;
  PresenceReceiver& operator=(PresenceReceiver&&) noexcept = default;
  ~PresenceReceiver();

  // Waits up to `max_wait` for a message, then takes the newest: a message
  // sent while another waits replaces it, so after a stall stale reports are
  // never sent, and what waits never grows.
  // `closed` once every sender is gone and the queue is empty, or at once
  // after the closer has run.
  Received receive_newest(std::chrono::milliseconds max_wait);
  // How many messages wait (the newest only: 0 or 1).
  std::size_t waiting() const;

  // A function that closes the channel from any thread, dropping what is
  // queued and waking a waiting receive_newest; senders then drop messages.
  std::function<void()> closer() const;

 private:
  friend struct PresenceChannel;
  explicit PresenceReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

// A many-sender, one-receiver channel that holds only the newest message.
struct PresenceChannel {
  PresenceSender sender;
  PresenceReceiver receiver;
  static PresenceChannel make();
};

// ---- worker ---------------------------------------------------------------

// Shows the newest message on Discord: skips what would change nothing, keeps
// SET_ACTIVITY commands at least 4 seconds apart, connects lazily per
// application id. Everything here runs on the worker's own thread.
class PresenceWorker {
 public:
  // Waits up to the given time for the next message (injectable for tests).
  using Inbox = std::function<PresenceReceiver::Received(std::chrono::milliseconds)>;

  PresenceWorker(Inbox inbox, DiscordIpc ipc, std::string service_origin, std::uint32_t pid,
                 MonotonicClock clock = &std::chrono::steady_clock::now);

  // Loops until the inbox reports the channel closed; then drops the
  // connection (without clearing the activity) and returns.
  void run();

  // One pass without the wait: `offer` makes a message pending (replacing an
  // older one), `act` sends it if the rules allow. run() is these two in turn.
  void offer(PresenceMessage message);
  void act();

  bool has_pending() const { return pending_.has_value(); }
  const PresenceMessage& last_sent() const { return last_sent_; }

 private:
  void finish(const shell::Result<nlohmann::json>& answer);

  Inbox inbox_;
  DiscordIpc ipc_;
  std::string service_origin_;
  std::uint32_t pid_;
  MonotonicClock clock_;
  std::optional<PresenceMessage> pending_;  // absent = nothing pending
  PresenceMessage last_sent_;               // absent = nothing shown
  std::optional<std::chrono::steady_clock::time_point> last_send_attempt_;
};

// Starts the worker talking to the local Discord client on a thread `app`
// owns, timed by `clock` (the program's), and returns the channel's sending
// end (register it as shared state).
// The app's stop closes the channel and ends the exchange with Discord in
// progress, so the worker ends at once, also when Discord stopped reading or
// answering. Fails only when no thread can be started.
shell::Result<PresenceSender> start_presence_worker(shell::App& app, std::string service_origin,
                                                    MonotonicClock clock);

}  // namespace lumora::discord
