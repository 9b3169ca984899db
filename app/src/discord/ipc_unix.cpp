// Unix-socket transport: Discord clients on Linux listen on "discord-ipc-N"
// sockets in the user's runtime or temp folder (or a Flatpak/Snap subfolder).
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "ipc.hpp"
#include "shell/posix/fd.hpp"

namespace lumora::discord {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using shell::Fd;

shell::Unexpected<shell::Error> errno_failure(const char* what) {
  return shell::fail(std::string(what) + ": " + std::strerror(errno));
}

// Waits for `events` until `deadline`, or until `stopped` (an eventfd, or -1)
// becomes readable; fails on time-out, stop or error.
shell::Status wait_for(int fd, short events, int stopped, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return shell::fail("Discord did not answer in time");
    pollfd p[2] = {{fd, events, 0}, {stopped, POLLIN, 0}};
    int n = ::poll(p, stopped >= 0 ? 2 : 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 60'000)));
    if (n > 0 && (p[1].revents & POLLIN)) return shell::fail("the program is ending");
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return errno_failure("poll");
  }
}

class UnixPipe final : public Pipe {
 public:
  // `stopped` becomes readable once `stop` (if any) is requested; every wait
  // watches it beside the socket.
  UnixPipe(Fd fd, Fd stopped, const shell::StopSignal* stop) : fd_(std::move(fd)), stopped_(std::move(stopped)) {
    if (stop)
      on_stop_ = stop->on_stop([e = stopped_.get()] {
        const std::uint64_t one = 1;
        (void)!::write(e, &one, sizeof one);
      });
  }

  shell::Status write_all(std::span<const std::byte> bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a vanished Discord must not raise SIGPIPE in our process.
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto st = wait_for(fd_.get(), POLLOUT, stopped_.get(), deadline); !st) return st;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return errno_failure("send");
      }
    }
    return {};
  }

  shell::Status read_exact(std::span<std::byte> out, Deadline deadline) override {
    while (!out.empty()) {
      ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
      if (n > 0) {
        out = out.subspan(static_cast<std::size_t>(n));
      } else if (n == 0) {
        return shell::fail("connection closed");
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = wait_for(fd_.get(), POLLIN, stopped_.get(), deadline); !st) return st;
      } else if (errno != EINTR) {
        return errno_failure("recv");
      }
    }
    return {};
  }

 private:
  Fd fd_;
  Fd stopped_;
  shell::StopSignal::Callback on_stop_;  // last: unregistered before the descriptor it writes closes
};

// Connects without blocking; a listener whose queue is full counts as absent.
shell::Result<Fd> connect_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return shell::fail("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno_failure("socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno_failure("connect");
  }
  // Temp folders are shared with every local user: talk only to a server of
  // our own user, never to one another account placed there.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return errno_failure("SO_PEERCRED");
  if (peer.uid != ::geteuid()) return shell::fail("socket belongs to another user");
  return fd;
}

class UnixTransport final : public Transport {
 public:
  UnixTransport(std::vector<std::string> folders, const shell::StopSignal* stop)
      : folders_(std::move(folders)), stop_(stop) {}

  shell::Result<std::unique_ptr<Pipe>> open(int index) override {
    const std::string name = "discord-ipc-" + std::to_string(index);
    shell::Error last{"no folder to look in"};
    for (const auto& folder : folders_) {
      // Stale socket files survive a crashed client, so only a connect tells.
      auto fd = connect_socket(folder + name);
      if (fd) {
        Fd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stopped.get() < 0) return errno_failure("eventfd");
        return std::unique_ptr<Pipe>(std::make_unique<UnixPipe>(std::move(*fd), std::move(stopped), stop_));
      }
      last = std::move(fd.error());
    }
    return shell::Unexpected<shell::Error>{std::move(last)};
  }

 private:
  std::vector<std::string> folders_;
  const shell::StopSignal* stop_;
};

std::string with_slash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return folder;
}

}  // namespace

std::vector<std::string> unix_socket_folders(const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> bases;
  auto add_base = [&](const char* value) {
    // Only absolute paths: a relative one would depend on our working folder.
    if (value == nullptr || value[0] != '/') return;
    std::string base(value);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    for (const auto& known : bases) {
      if (known == base) return;
    }
    bases.push_back(std::move(base));
  };
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) add_base(getenv(var));
  add_base("/tmp");

  static constexpr const char* subfolders[] = {"", "app/com.discordapp.Discord/", "snap.discord/",
                                                ".flatpak/com.discordapp.Discord/xdg-run/"};
  std::vector<std::string> folders;
  for (const auto& base : bases) {
    for (const char* sub : subfolders) folders.push_back(with_slash(base) + sub);
  }
  return folders;
}

std::unique_ptr<Transport> system_transport(const shell::StopSignal* stop) {
  return std::make_unique<UnixTransport>(unix_socket_folders([](const char* n) { return std::getenv(n); }), stop);
}

std::unique_ptr<Transport> transport_at(std::string place, const shell::StopSignal* stop) {
  return std::make_unique<UnixTransport>(std::vector<std::string>{with_slash(std::move(place))}, stop);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace lumora::discord

#endif  // !_WIN32
