// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests (POSIX and
// Winsock). Each route answers with a status, headers and a body, or stalls.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace update_test {

#ifdef _WIN32
using Socket = SOCKET;
inline void close_socket(Socket s) { closesocket(s); }
// SOCKET is an unsigned type, so the "less than zero" test used on POSIX could never be true here.
inline bool bad_socket(Socket s) { return s == INVALID_SOCKET; }
#else
using Socket = int;
inline void close_socket(Socket s) { ::close(s); }
inline bool bad_socket(Socket s) { return s < 0; }
#endif

// With stall_after at 0 only the headers go out; any negative value sends the whole body.
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sends the headers and this many body bytes, then goes silent until the server stops.
  long stall_after = -1;
};

struct Seen {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class LoopbackServer {
 public:
  LoopbackServer() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (bad_socket(listener_)) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // getsockname below reads back which one it was.
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and port_ is set. Being in the constructor body,
    // it also runs after every member is initialised, including the mutex declared after
    // accepter_.
    accepter_ = std::thread([this] { accept_loop(); });
  }

  // The order matters: raise the flag and wake the waiting workers, close the listener so that
  // accept returns, then join. The lock is released before the joins, because the threads being
  // joined need it to finish.
  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
    }
#ifdef _WIN32
    closesocket(listener_);
#else
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
#endif
    accepter_.join();
    // Walked without the lock: only the accept thread adds workers, and it has already ended.
    for (auto& t : workers_) t.join();
#ifdef _WIN32
    WSACleanup();
#endif
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void route(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(answer);
  }
  // Answers `path` with 200 and headers announcing `length` bytes, then sends
  // one byte every `every`, for ever (until the server stops or the client goes).
  void trickle(const std::string& path, std::size_t length, std::chrono::milliseconds every) {
    std::lock_guard lock(mutex_);
    trickles_[path] = {length, every};
  }
  // Takes the request for `path` and answers nothing until the server stops.
  void silent(const std::string& path) {
    std::lock_guard lock(mutex_);
    slow_heads_[path] = std::nullopt;
  }
  // Answers `path` with a status line, then one byte of a header that never
  // ends every `every`, until the server stops or the client goes.
  void trickle_headers(const std::string& path, std::chrono::milliseconds every) {
    std::lock_guard lock(mutex_);
    slow_heads_[path] = every;
  }
  // Body bytes sent so far by trickling routes.
  std::size_t trickled() const {
    std::lock_guard lock(mutex_);
    return trickled_;
  }
  // Every request, in order of arrival.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.path == path; }));
  }

 private:
  void accept_loop() {
    for (;;) {
      Socket client = ::accept(listener_, nullptr, nullptr);
      if (bad_socket(client)) return;
      std::lock_guard lock(mutex_);
      // A connection that arrives during shutdown is closed instead of being given a worker.
      if (stopping_) {
        close_socket(client);
        return;
      }
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(Socket client) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        close_socket(client);
        return;
      }
      request.append(buf, static_cast<std::size_t>(n));
    }
    Seen seen;
    const auto line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    seen.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t at = line_end + 2; at < request.size();) {
      const auto end = request.find("\r\n", at);
      if (end == at || end == std::string::npos) break;
      const std::string header = request.substr(at, end - at);
      const auto colon = header.find(':');
      std::string name = header.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      seen.headers[name] = value;
      at = end + 2;
    }
    Answer answer{404, "not found", {}, -1};
    std::optional<std::pair<std::size_t, std::chrono::milliseconds>> trickle;
    std::optional<std::optional<std::chrono::milliseconds>> slow_head;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      if (auto it = routes_.find(seen.path); it != routes_.end()) answer = it->second;
      if (auto it = trickles_.find(seen.path); it != trickles_.end()) trickle = it->second;
      if (auto it = slow_heads_.find(seen.path); it != slow_heads_.end()) slow_head = it->second;
    }
    if (slow_head) {
      bool open = !*slow_head || send_all(client, "HTTP/1.1 200 X\r\nX-Slow: ");
      std::unique_lock lock(mutex_);
      while (open && !stopping_) {
        if (!*slow_head) {
          wake_.wait(lock, [this] { return stopping_; });
          break;
        }
        lock.unlock();
        open = send_all(client, "a");
        lock.lock();
        wake_.wait_for(lock, **slow_head, [this] { return stopping_; });
      }
      lock.unlock();
      close_socket(client);
      return;
    }
    if (trickle) {
      serve_trickle(client, trickle->first, trickle->second);
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
    if (answer.status != 204) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    for (const auto& [n, v] : answer.headers) head += n + ": " + v + "\r\n";
    head += "\r\n";
    std::string out = head;
    const bool stall = answer.stall_after >= 0;
    if (answer.status != 204)
      out += stall ? answer.body.substr(0, static_cast<std::size_t>(answer.stall_after)) : answer.body;
    for (std::size_t sent = 0; sent < out.size();) {
      const auto n = ::send(client, out.data() + sent, static_cast<int>(out.size() - sent), 0);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (stall) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_; });
    }
    close_socket(client);
  }

  static bool send_all(Socket client, const std::string& out) {
#ifdef MSG_NOSIGNAL
    constexpr int flags = MSG_NOSIGNAL;  // a client that went away is no reason to die
#else
    constexpr int flags = 0;
#endif
    for (std::size_t sent = 0; sent < out.size();) {
      const auto n = ::send(client, out.data() + sent, static_cast<int>(out.size() - sent), flags);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The lock is dropped around each send, which may block, and held for the flag and the counter.
  // The timed wait is both the pause between bytes and the way a stop cuts that pause short.
  void serve_trickle(Socket client, std::size_t length, std::chrono::milliseconds every) {
    bool open = send_all(client, "HTTP/1.1 200 X\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
                                     "\r\n\r\n");
    std::unique_lock lock(mutex_);
    while (open && !stopping_) {
      lock.unlock();
      open = send_all(client, "x");
      lock.lock();
      if (open) ++trickled_;
      wake_.wait_for(lock, every, [this] { return stopping_; });
    }
    lock.unlock();
    close_socket(client);
  }

  Socket listener_;
  int port_ = 0;
  std::thread accepter_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Answer> routes_;
  std::map<std::string, std::pair<std::size_t, std::chrono::milliseconds>> trickles_;
  std::map<std::string, std::optional<std::chrono::milliseconds>> slow_heads_;
  std::size_t trickled_ = 0;
  std::vector<Seen> seen_;
  // Finished workers stay here until the destructor joins them.
  std::vector<std::thread> workers_;
};

}  // namespace update_test
