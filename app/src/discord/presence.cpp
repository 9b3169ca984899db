#include "presence.hpp"

#include <condition_variable>
#include <optional>
#include <mutex>
#include <utility>

#include "shell/app.hpp"

namespace lumora::discord {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view product_name = "Lumora";
constexpr std::chrono::seconds command_spacing{4};
constexpr milliseconds inbox_wait{500};

bool is_error_event(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto evt = answer.find("evt");
  return evt != answer.end() && evt->is_string() && evt->get_ref<const std::string&>() == "ERROR";
}

}  // namespace

nlohmann::json activity_json(const DiscordPresence& p, std::string_view service_origin,
                             bool with_status_display) {
  const std::string origin(service_origin);
  nlohmann::json assets = {
      {"small_image", origin + "/icons/icon-192.png"},
      {"small_text", product_name},
  };
  const std::string_view image = p.large_image;
  if (image.size() >= 8 && image.size() <= 256 && image.starts_with("https://")) {
    assets["large_image"] = p.large_image;
    assets["large_text"] = clean_activity_text(p.large_text.empty() ? p.details : p.large_text);
  }

  nlohmann::json timestamps = {{"start", p.start}};
  if (p.end > p.start) timestamps["end"] = p.end;

  nlohmann::json activity = {
      {"assets", std::move(assets)},
      {"buttons", nlohmann::json::array({{{"label", "Open Lumora"}, {"url", origin}}})},
      {"details", clean_activity_text(p.details)},
      {"instance", false},
      {"state", clean_activity_text(p.state.empty() ? product_name : std::string_view(p.state))},
      {"timestamps", std::move(timestamps)},
      {"type", 2},  // listening
  };
  if (with_status_display) activity["status_display_type"] = 2;  // the details line
  return activity;
}

bool same_as_shown(const PresenceMessage& pending, const PresenceMessage& last_sent) {
  if (!pending || !last_sent) return !pending && !last_sent;
  return pending->details == last_sent->details && pending->state == last_sent->state &&
         pending->start / 3 == last_sent->start / 3 && pending->end / 3 == last_sent->end / 3;
}

// ---- channel --------------------------------------------------------------

namespace detail {

struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  // Only the newest report waits: the worker may block on Discord for
  // seconds while a page reports many times a second.
  std::optional<PresenceMessage> newest;
  bool senders_gone = false;
  bool receiver_gone = false;
  bool closed = false;  // by the closer: nothing more is taken or delivered
};

// Shared by every copy of one PresenceSender; its end closes the channel.
struct SenderCore {
  std::shared_ptr<ChannelState> state;
  SenderCore() = default;
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;
  ~SenderCore() {
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
    }
    state->ready.notify_all();
  }
};

}  // namespace detail

void PresenceSender::send(PresenceMessage message) const noexcept {
  if (!core_) return;
  auto& s = *core_->state;
  try {
    std::lock_guard lock(s.mutex);
    if (s.receiver_gone || s.closed) return;
    s.newest = std::move(message);
  } catch (...) {
    return;  // out of memory: the report is lost, the next one will do
  }
  s.ready.notify_one();
}

PresenceReceiver::~PresenceReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->newest.reset();
}

PresenceReceiver::Received PresenceReceiver::receive_newest(milliseconds max_wait) {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, max_wait,
                         [&] { return state_->newest || state_->senders_gone || state_->closed; });
  Received r;
  if (state_->closed) {
    r.status = Status::closed;
  } else if (state_->newest) {
    r.status = Status::message;
    r.message = std::move(*state_->newest);
    state_->newest.reset();
  } else if (state_->senders_gone) {
    r.status = Status::closed;
  }
  return r;
}

std::size_t PresenceReceiver::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->newest ? 1 : 0;
}

std::function<void()> PresenceReceiver::closer() const {
  return [state = state_] {
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      state->newest.reset();
    }
    state->ready.notify_all();
  };
}

PresenceChannel PresenceChannel::make() {
  auto state = std::make_shared<detail::ChannelState>();
  PresenceSender sender;
  sender.core_ = std::make_shared<detail::SenderCore>();
  sender.core_->state = state;
  return PresenceChannel{std::move(sender), PresenceReceiver(std::move(state))};
}

// ---- worker ---------------------------------------------------------------

PresenceWorker::PresenceWorker(Inbox inbox, DiscordIpc ipc, std::string service_origin, std::uint32_t pid,
                               MonotonicClock clock)
    : inbox_(std::move(inbox)),
      ipc_(std::move(ipc)),
      service_origin_(std::move(service_origin)),
      pid_(pid),
      clock_(std::move(clock)) {}

void PresenceWorker::run() {
  for (;;) {
    auto received = inbox_(inbox_wait);
    if (received.status == PresenceReceiver::Status::closed) {
      ipc_.close();
      return;
    }
    if (received.status == PresenceReceiver::Status::message) offer(std::move(received.message));
    act();
  }
}

void PresenceWorker::offer(PresenceMessage message) { pending_ = std::move(message); }

void PresenceWorker::act() {
  if (!pending_) return;
  // The same while disconnected counts as different: Discord dropped what it
  // showed when the connection ended.
  if (ipc_.connected() && same_as_shown(*pending_, last_sent_)) {
    pending_.reset();
    return;
  }
  const auto now = clock_();
  if (last_send_attempt_ && now - *last_send_attempt_ < command_spacing) return;

  if (!*pending_) {
    if (!ipc_.connected()) {  // nothing can be showing: nothing to clear
      pending_.reset();
      last_sent_.reset();
      return;
    }
    last_send_attempt_ = now;
    finish(ipc_.request("SET_ACTIVITY", {{"pid", pid_}}));
    return;
  }

  const DiscordPresence& p = **pending_;
  if (!ipc_.connected() || ipc_.client_id() != p.client_id) {
    ipc_.close();
    if (!ipc_.connect(p.client_id)) return;
  }
  last_send_attempt_ = clock_();
  auto answer = ipc_.request("SET_ACTIVITY", {{"activity", activity_json(p, service_origin_, true)}, {"pid", pid_}});
  if (answer && is_error_event(*answer)) {
    answer = ipc_.request("SET_ACTIVITY", {{"activity", activity_json(p, service_origin_, false)}, {"pid", pid_}});
  }
  finish(answer);
}

void PresenceWorker::finish(const shell::Result<nlohmann::json>& answer) {
  if (!answer) {
    ipc_.close();
    last_sent_.reset();
    return;  // pending stays for a later try
  }
  last_sent_ = std::move(*pending_);
  pending_.reset();
}

shell::Result<PresenceSender> start_presence_worker(shell::App& app, std::string service_origin,
                                                    MonotonicClock clock) {
  auto channel = PresenceChannel::make();
  auto receiver = std::make_shared<PresenceReceiver>(std::move(channel.receiver));
  auto worker = std::make_shared<PresenceWorker>(
      [receiver](milliseconds wait) { return receiver->receive_newest(wait); },
      DiscordIpc(system_transport(&app.stop_signal()), clock),
      std::move(service_origin), current_process_id(), clock);
  auto close_on_stop = std::make_shared<shell::StopSignal::Callback>(app.stop_signal().on_stop(receiver->closer()));
  // The owner catches what the worker throws (out of memory, say): the worker
  // just stops; its receiver goes with the thread, and senders drop messages.
  auto started = app.start_thread([worker, close_on_stop] { worker->run(); });
  if (!started) return shell::fail("cannot start the Discord presence thread: " + started.error().message);
  return std::move(channel.sender);
}

}  // namespace lumora::discord
