#include "fake_discord.hpp"

#include <atomic>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ipc.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#endif

namespace lumora::discord::testing {

namespace {

// The process id separates test programs running side by side, the counter separates calls within
// one program, and the random part from 0 to 999999 makes a clash with leftovers of an earlier run
// unlikely.
std::string unique_suffix() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::to_string(current_process_id()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(rd() % 1000000);
}

}  // namespace

// ---- platform part: one endpoint and its accepted links -------------------

class FakeDiscord::Link {
 public:
  virtual ~Link() = default;
  // False when the client hung up (`*hung_up` set) or the fake is stopping.
  virtual bool read_exact(char* out, std::size_t n, bool* hung_up) = 0;
  // False covers a failed write as well as a stop. Unlike read_exact it doesn't tell the two
  // apart, so a link that ends on a failed write is not counted as a client hang-up.
  virtual bool write_all(std::string_view bytes) = 0;
};

#ifndef _WIN32

// The stored path ends in a slash because the listener appends "discord-ipc-N" to it directly.
TempPlace::TempPlace() {
  auto dir = std::filesystem::temp_directory_path() / ("lumora-discord-" + unique_suffix());
  std::filesystem::create_directories(dir);
  path_ = dir.string() + "/";
}

// The error_code overload reports a failed removal through ec; an exception leaving a destructor
// would end the program.
TempPlace::~TempPlace() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Waits until `fd` is ready for `events` or `wake` is readable; false on wake.
bool wait_ready(int fd, short events, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake end is checked before the data end, so a stop wins even when data is waiting. The
    // wake byte is not read here, so later waits see it too and also return false at once.
    if (n < 0 || (p[1].revents & POLLIN)) return false;
    // Any event counts, including the hang-up and error bits that poll reports unasked; the recv
    // or send that follows then finds out what happened.
    if (p[0].revents) return true;
  }
}

// Owns fd_ and closes it, but merely borrows wake_, the read end of the Listener's wake pipe.
class UnixLink final : public FakeDiscord::Link {
 public:
  UnixLink(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~UnixLink() override { ::close(fd_); }

  bool read_exact(char* out, std::size_t n, bool* hung_up) override {
    // A stream may deliver fewer bytes than asked for: an 8-byte header can arrive as 3 and then
    // 5, so out and n move on after each part.
    while (n > 0) {
      if (!wait_ready(fd_, POLLIN, wake_)) return false;
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero means the peer closed its end; other errors, such as a connection reset, are treated
      // as a hang-up too.
      if (got <= 0) {
        *hung_up = true;
        return false;
      }
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
      // which would by default kill the test program.
      ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) {
        // The socket is non-blocking, so a full buffer shows up as EAGAIN. Waiting here for room
        // also watches for a stop, so a client that doesn't read can't hold up stop().
        if (!wait_ready(fd_, POLLOUT, wake_)) return false;
        continue;
      }
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

 private:
  int fd_;
  int wake_;
};

}  // namespace

class FakeDiscord::Listener {
 public:
  Listener(const std::string& place, int index) : path_(place + "discord-ipc-" + std::to_string(index)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused as well, since the terminating zero needs a byte: where sun_path has 108
    // bytes, the longest accepted path has 107.
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("socket/pipe failed");
    ::unlink(path_.c_str());
    // bind fails when the file already exists, hence the unlink before it. Listening starts in the
    // constructor, so a client can connect before the serving thread reaches accept() and waits in
    // the backlog meanwhile.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
    }
  }
  ~Listener() {
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
  }

  std::unique_ptr<Link> accept() {
    for (;;) {
      if (!wait_ready(fd_, POLLIN, wake_[0])) return nullptr;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // A failed accept4, for instance because the client left after poll reported it, just goes
      // round to the next wait.
      if (c >= 0) return std::make_unique<UnixLink>(c, wake_[0]);
    }
  }

  void wake() {
    char b = 1;
    // One byte is enough: nobody reads it, so the pipe stays readable and ends later waits as
    // well.
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }

 private:
  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
};

// Accepts and keeps every connection, reading nothing: the fake's own
// listener, with each accepted link held unread.
class DeafDiscord::Listener {
 public:
  Listener(const std::string& place, int index) : inner_(place, index) {}
  // False once woken.
  bool accept_one() {
    auto link = inner_.accept();
    if (!link) return false;
    links_.push_back(std::move(link));
    return true;
  }
  void wake() { inner_.wake(); }

 private:
  FakeDiscord::Listener inner_;
  std::vector<std::unique_ptr<FakeDiscord::Link>> links_;  // closed before inner_
};

#else  // _WIN32

// The place is just a name prefix here, to which the listener adds "discord-ipc-N"; there is no
// folder to remove afterwards.
TempPlace::TempPlace() : path_("\\\\.\\pipe\\lumora-test-" + unique_suffix() + "-") {}
TempPlace::~TempPlace() = default;

namespace {

// Runs one overlapped operation to its end; false if `stop` fired first.
bool finish_io(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD* done) {
  // An overlapped call that returns FALSE with ERROR_IO_PENDING is under way; with another error
  // there is nothing to wait for.
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  HANDLE events[2] = {ov.hEvent, stop};
  DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (w != WAIT_OBJECT_0) {
    CancelIo(h);
    // The cancelled operation may still write to ov, which lives on the caller's stack, so this
    // waits until the system has finished with it before returning.
    GetOverlappedResult(h, &ov, done, TRUE);
    return false;
  }
  return GetOverlappedResult(h, &ov, done, FALSE) != FALSE;
}

// Owns the pipe handle and the event, and borrows the stop event. Reads and writes can share one
// event because the serving thread runs a single operation at a time.
class PipeLink final : public FakeDiscord::Link {
 public:
  PipeLink(HANDLE h, HANDLE stop) : h_(h), stop_(stop), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeLink() override {
    CloseHandle(event_);
    CloseHandle(h_);  // no DisconnectNamedPipe: the client may still read what we sent
  }

  bool read_exact(char* out, std::size_t n, bool* hung_up) override {
    while (n > 0) {
      OVERLAPPED ov{};
      ov.hEvent = event_;
      ResetEvent(event_);
      DWORD got = 0;
      BOOL ok = ReadFile(h_, out, static_cast<DWORD>(n), nullptr, &ov);
      // A broken pipe can be reported by ReadFile at once or later by the completed operation, so
      // both places set hung_up.
      if (!ok && GetLastError() == ERROR_BROKEN_PIPE) {
        *hung_up = true;
        return false;
      }
      if (!finish_io(h_, ov, ok, stop_, &got)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) *hung_up = true;
        return false;
      }
      // A zero-byte write by the client completes a read with nothing in it; that is not the end
      // of the stream.
      if (got == 0) continue;
      out += got;
      n -= got;
    }
    return true;
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = event_;
      ResetEvent(event_);
      DWORD put = 0;
      BOOL ok = WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov);
      if (!finish_io(h_, ov, ok, stop_, &put) || put == 0) return false;
      bytes.remove_prefix(put);
    }
    return true;
  }

 private:
  HANDLE h_;
  HANDLE stop_;
  HANDLE event_;
};

}  // namespace

class FakeDiscord::Listener {
 public:
  Listener(const std::string& place, int index) {
    std::string name = place + "discord-ipc-" + std::to_string(index);
    name_.assign(name.begin(), name.end());
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!open_instance()) throw std::runtime_error("cannot create pipe " + name);
  }
  ~Listener() {
    if (pending_ != INVALID_HANDLE_VALUE) {
      CancelIo(pending_);
      CloseHandle(pending_);
    }
    CloseHandle(event_);
    CloseHandle(stop_);
  }

  std::unique_ptr<Link> accept() {
    for (;;) {
      if (pending_ == INVALID_HANDLE_VALUE && !open_instance()) return nullptr;
      OVERLAPPED ov{};
      ov.hEvent = event_;
      ResetEvent(event_);
      BOOL ok = ConnectNamedPipe(pending_, &ov);
      DWORD unused = 0;
      // ERROR_PIPE_CONNECTED means the client came in before ConnectNamedPipe was called. That is
      // a success, but no operation is pending then, so it must not go on to finish_io.
      bool connected = (!ok && GetLastError() == ERROR_PIPE_CONNECTED) ||
                       finish_io(pending_, ov, ok, stop_, &unused);
      // finish_io returns false for a stop and for a failure alike, so the stop event is asked
      // directly. pending_ keeps its handle here and the destructor closes it.
      if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return nullptr;
      HANDLE h = std::exchange(pending_, INVALID_HANDLE_VALUE);
      if (!connected) {
        CloseHandle(h);
        continue;
      }
      // Keep an instance listening at all times, so clients never find the name missing.
      open_instance();
      return std::make_unique<PipeLink>(h, stop_);
    }
  }

  void wake() { SetEvent(stop_); }

 private:
  bool open_instance() {
    pending_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                1 << 16, 1 << 16, 0, nullptr);
    return pending_ != INVALID_HANDLE_VALUE;
  }

  std::wstring name_;
  HANDLE stop_ = nullptr;
  HANDLE event_ = nullptr;
  HANDLE pending_ = INVALID_HANDLE_VALUE;
};

// Accepts and keeps every connection, reading nothing; each pipe instance
// takes 16 bytes in before a client's write waits.
class DeafDiscord::Listener {
 public:
  Listener(const std::string& place, int index) {
    std::string name = place + "discord-ipc-" + std::to_string(index);
    name_.assign(name.begin(), name.end());
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pending_ = open_instance();
    if (pending_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create pipe " + name);
  }
  ~Listener() {
    if (pending_ != INVALID_HANDLE_VALUE) CloseHandle(pending_);
    for (HANDLE h : links_) CloseHandle(h);
    CloseHandle(event_);
    CloseHandle(stop_);
  }
  // False once woken.
  bool accept_one() {
    for (;;) {
      if (pending_ == INVALID_HANDLE_VALUE && (pending_ = open_instance()) == INVALID_HANDLE_VALUE) return false;
      OVERLAPPED ov{};
      ov.hEvent = event_;
      ResetEvent(event_);
      BOOL ok = ConnectNamedPipe(pending_, &ov);
      DWORD unused = 0;
      bool connected = (!ok && GetLastError() == ERROR_PIPE_CONNECTED) || finish_io(pending_, ov, ok, stop_, &unused);
      if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return false;
      HANDLE h = std::exchange(pending_, INVALID_HANDLE_VALUE);
      if (!connected) {
        CloseHandle(h);
        continue;
      }
      links_.push_back(h);
      return true;
    }
  }
  void wake() { SetEvent(stop_); }

 private:
  HANDLE open_instance() const {
    return CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 16, 16, 0,
                            nullptr);
  }

  std::wstring name_;
  HANDLE stop_ = nullptr;
  HANDLE event_ = nullptr;
  HANDLE pending_ = INVALID_HANDLE_VALUE;
  std::vector<HANDLE> links_;
};

#endif  // _WIN32

DeafDiscord::DeafDiscord(std::string place, int index) : listener_(std::make_unique<Listener>(place, index)) {
  thread_ = std::thread([this] { serve(); });
}

DeafDiscord::~DeafDiscord() {
  listener_->wake();
  thread_.join();
}

void DeafDiscord::serve() {
  while (listener_->accept_one()) ++connections_;
}

// ---- protocol part --------------------------------------------------------

std::string frame_header(std::uint32_t opcode, std::uint32_t length) {
  std::string out;
  // Both numbers go out lowest byte first: opcode 1 with length 2 becomes 01 00 00 00 02 00 00 00.
  for (std::uint32_t v : {opcode, length}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string frame_bytes(std::uint32_t opcode, std::string_view payload) {
  return frame_header(opcode, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

std::string frame_bytes(std::uint32_t opcode, const nlohmann::json& payload) {
  return frame_bytes(opcode, std::string_view(to_compact_json(payload)));
}

std::string answer_for(const nlohmann::json& command) {
  nlohmann::json data = nullptr;
  if (command.is_object() && command.contains("args") && command["args"].is_object() &&
      command["args"].contains("activity")) {
    data = command["args"]["activity"];
  }
  nlohmann::json answer = {{"cmd", command.value("cmd", "")}, {"data", data}, {"evt", nullptr},
                           {"nonce", command.value("nonce", nlohmann::json())}};
  return frame_bytes(op_frame, answer);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

FakeDiscord::FakeDiscord(std::string place, int index, Handshake handshake, FrameListener on_frame)
    : handshake_(handshake),
      responder_([](const nlohmann::json& c) { return Reply{answer_for(c)}; }),
      frame_listener_(std::move(on_frame)),
      listener_(std::make_unique<Listener>(place, index)) {
  // The thread starts last, when the members it uses are set up. If the Listener throws, no thread
  // exists yet that would need joining.
  thread_ = std::thread([this] { serve(); });
}

FakeDiscord::~FakeDiscord() { stop(); }

void FakeDiscord::stop() {
  // A second call, such as the destructor's after an explicit stop(), finds no listener and does
  // nothing.
  if (!listener_) return;
  stopping_ = true;
  listener_->wake();
  if (thread_.joinable()) thread_.join();
  listener_.reset();
}

void FakeDiscord::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeDiscord::set_handshake_bytes(std::string bytes) {
  std::lock_guard lock(mutex_);
  handshake_bytes_ = std::move(bytes);
}

void FakeDiscord::set_frame_listener(FrameListener listener) {
  std::lock_guard lock(mutex_);
  frame_listener_ = std::move(listener);
}

std::vector<ReceivedFrame> FakeDiscord::received() const {
  // The caller gets a copy, which it can walk through while the serving thread goes on appending.
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<nlohmann::json> FakeDiscord::commands(std::string_view command) const {
  std::vector<nlohmann::json> out;
  for (const auto& f : received()) {
    if (f.opcode == op_frame && f.payload.is_object() && f.payload.value("cmd", "") == command) {
      out.push_back(f.payload);
    }
  }
  return out;
}

void FakeDiscord::serve() {
  while (auto link = listener_->accept()) {
    ++connections_;
    serve_link(*link);
  }
}

void FakeDiscord::serve_link(Link& link) {
  bool first = true;
  for (;;) {
    char header[8];
    bool hung_up = false;
    if (!link.read_exact(header, 8, &hung_up)) {
      if (hung_up) ++hang_ups_;
      return;
    }
    auto le = [&](int at) {
      std::uint32_t v = 0;
      // The cast to unsigned char prevents sign extension: a byte FF held in a signed char would
      // otherwise set the upper 24 bits as well.
      for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(header[at + i])) << (8 * i);
      return v;
    };
    ReceivedFrame frame;
    frame.opcode = le(0);
    const std::uint32_t length = le(4);
    // The limit is 16,777,216 bytes, checked before the buffer is allocated. Returning drops the
    // link without counting a client hang-up.
    if (length > (16u << 20)) return;
    std::string payload(length, '\0');
    if (length > 0 && !link.read_exact(payload.data(), length, &hung_up)) {
      if (hung_up) ++hang_ups_;
      return;
    }
    frame.payload = nlohmann::json::parse(payload, nullptr, false);
    if (frame.payload.is_discarded()) frame.payload = nullptr;

    Responder responder;
    FrameListener frame_listener;
    std::string handshake_bytes;
    {
      // The callbacks are copied under the lock and run outside it, so they may call received() or
      // the setters without deadlock. Recording comes before answering, so a client that has its
      // answer will find its command in received().
      std::lock_guard lock(mutex_);
      received_.push_back(frame);
      responder = responder_;
      frame_listener = frame_listener_;
      handshake_bytes = handshake_bytes_;
    }
    if (frame_listener) frame_listener(frame);

    if (first) {
      first = false;
      switch (handshake_) {
        case Handshake::ready:
          if (!link.write_all(frame_bytes(op_frame, nlohmann::json{{"cmd", "DISPATCH"},
                                                                   {"data", {{"v", 1}}},
                                                                   {"evt", "READY"},
                                                                   {"nonce", nullptr}}))) {
            return;
          }
          break;
        case Handshake::error:
          if (!link.write_all(frame_bytes(op_frame, nlohmann::json{{"cmd", "DISPATCH"},
                                                                   {"data", {{"code", 4000}}},
                                                                   {"evt", "ERROR"},
                                                                   {"nonce", nullptr}}))) {
            return;
          }
          break;
        case Handshake::close:
          link.write_all(frame_bytes(op_close, nlohmann::json{{"code", 4000}, {"message", "Invalid Client ID"}}));
          return;
        // Nothing is sent, but the link stays open: the loop goes back to reading and can count
        // the client's hang-up.
        case Handshake::silent:
          break;
        case Handshake::raw:
          if (!link.write_all(handshake_bytes)) return;
          break;
      }
      continue;
    }
    if (frame.opcode != op_frame) continue;
    Reply reply = responder(frame.payload);
    if (reply.pace.count() > 0) {
      for (char byte : reply.bytes) {
        // A one-byte write that succeeds at once doesn't look at the stop signal, so stopping_ is
        // checked before each byte to end a slow reply early.
        if (stopping_ || !link.write_all(std::string_view(&byte, 1))) return;
        std::this_thread::sleep_for(reply.pace);
      }
    } else if (!reply.bytes.empty() && !link.write_all(reply.bytes)) {
      return;
    }
    if (reply.hang_up) return;
  }
}

}  // namespace lumora::discord::testing
