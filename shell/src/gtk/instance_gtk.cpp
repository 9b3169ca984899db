// One copy per user: a later start hands its command line to the running copy
// over a Unix socket in $XDG_RUNTIME_DIR/<identifier>/.
//
// Who serves is decided by a lock file (flock) the running copy holds for its
// whole run, not by the socket file: a crash releases the lock, so the next
// start takes it, replaces the socket file left behind and serves. A start
// that finds the lock held connects instead; the holder may still be between
// taking the lock and listening, hence the tries.
//
// Why not GApplication's D-Bus uniqueness: the shell runs plain gtk_init and
// gtk_main, not a GtkApplication, and GApplication's registration needs a
// session bus (absent in a bare X session or under a test's Xvfb) and would
// take over the program's start and its activation. A socket in the user's
// private runtime folder needs neither and is checked on both ends.
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>

#include "../common/autostart.hpp"
#include "../common/profile.hpp"
#include "backend.hpp"
#include "shell/posix/fd.hpp"

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A new start's whole exchange (write, then the running copy's answer).
constexpr auto exchange_limit = 1000ms;
// How long the running copy waits for one peer's whole message.
constexpr guint read_limit_ms = 2000;
// Peers served at once; more are closed at once.
constexpr std::size_t max_peers = 8;
// How long the listener is left alone when no descriptor is free.
constexpr guint accept_pause_ms = 1000;

// $XDG_RUNTIME_DIR/<identifier>, private to this user; fails when the
// runtime folder is missing or not the user's own.
Result<std::string> runtime_folder(const std::string& identifier) {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (!base || base[0] != '/') return fail("no runtime folder");
  struct stat st {};
  if (::stat(base, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("the runtime folder is not this user's own");
  if (!autostart::safe_identifier(identifier)) return fail("the identifier cannot name a folder");
  const std::string folder = std::string(base) + "/" + identifier;
  if (auto ok = prepare_private_folder(folder); !ok) return fail(ok.error().message);
  return folder;
}

bool set_address(sockaddr_un& address, const std::string& path) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// The peer is a process of this user (the kernel's word, not the peer's).
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::geteuid();
}

// Waits for `events` on `fd` until `deadline`.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

using Reach = ClaimSteps::Reach;

Reach hand_over(const std::string& path, const std::string& message) {
  sockaddr_un address;
  if (!set_address(address, path)) return Reach::not_there;
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return Reach::not_there;
  // Refused (a socket file nobody listens on), missing, or a full backlog:
  // all are worth another try.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Reach::not_there;
  if (!same_user(s.get())) return Reach::foreign;
  const auto deadline = Clock::now() + exchange_limit;
  for (std::size_t at = 0; at < message.size();) {
    const ssize_t n = ::send(s.get(), message.data() + at, message.size() - at, MSG_NOSIGNAL);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else if (n < 0 && errno == EAGAIN && wait_for(s.get(), POLLOUT, deadline))
      continue;
    else
      return Reach::not_there;
  }
  // The answer tells whether the program took it. A copy busy past the limit
  // reads the message later, finds this end gone and drops it, so trying
  // again hands it over once.
  char answer = 0;
  if (!wait_for(s.get(), POLLIN, deadline) || ::recv(s.get(), &answer, 1, 0) != 1) return Reach::unanswered;
  if (answer == instance::ack) return Reach::handed_over;
  return answer == instance::refused ? Reach::refused : Reach::unanswered;
}

// The peer still waits for its answer (it has not closed its end).
bool still_waiting(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

instance::Handover this_start(int argc, char** argv) {
  instance::Handover h;
  for (int i = 1; i < argc; ++i) h.args.emplace_back(argv[i]);
  if (char* cwd = ::getcwd(nullptr, 0)) {
    h.cwd = cwd;
    std::free(cwd);
  }
  // Wayland's activation token, else X11's startup notification id.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* token = std::getenv(name); token && *token) {
      h.activation_token = token;
      break;
    }
  return h;
}

Result<Fd> listen_on(const std::string& path) {
  sockaddr_un address;
  if (!set_address(address, path)) return fail("the socket's path is too long");
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return fail(std::string("cannot make a socket: ") + std::strerror(errno));
  // Only the lock holder gets here: what is left at the path is stale.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("cannot remove " + path + ": " + std::strerror(errno));
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s.get(), 16) != 0)
    return fail("cannot listen on " + path + ": " + std::strerror(errno));
  return s;
}

}  // namespace

class InstanceServer : public InstanceEndpoint {
 public:
  struct Peer {
    InstanceServer* owner = nullptr;
    Fd fd;
    std::string received;
    std::size_t want = instance::header_size;
    // Declared after the fd: removed before it closes.
    SourceId io, timer;
  };

  Fd lock;
  Fd listener;
  std::string path;
  SourceId accepting, resume;
  std::function<bool(instance::Handover)> deliver;
  std::list<std::unique_ptr<Peer>> peers;

  ~InstanceServer() override {
    peers.clear();
    accepting.reset();
    resume.reset();
    listener.reset();
    // Still holding the lock: no other copy can have bound the path meanwhile.
    if (!path.empty()) ::unlink(path.c_str());
  }

  Status serve(std::function<bool(instance::Handover)> to) override {
    deliver = std::move(to);
    accepting.reset(g_unix_fd_add(listener.get(), G_IO_IN, &on_accept, this));
    return {};
  }

  void drop(Peer* p) {
    peers.remove_if([p](const std::unique_ptr<Peer>& q) { return q.get() == p; });
  }

  static gboolean on_accept(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<InstanceServer*>(data);
    while (true) {
      Fd fd(::accept4(self->listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors the start stays queued and the source (level
        // triggered) would fire again at once, spinning the loop: stop
        // watching for a while.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          (void)self->accepting.release();  // removed by the return below
          self->resume.reset(g_timeout_add(accept_pause_ms, &on_resume, self));
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;  // none waiting
      }
      if (!same_user(fd.get()) || self->peers.size() >= max_peers) continue;
      auto peer = std::make_unique<Peer>();
      peer->owner = self;
      peer->fd = std::move(fd);
      peer->io.reset(
          g_unix_fd_add(peer->fd.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_readable, peer.get()));
      peer->timer.reset(g_timeout_add(read_limit_ms, &on_timeout, peer.get()));
      self->peers.push_back(std::move(peer));
    }
  }

  static gboolean on_resume(gpointer data) {
    auto* self = static_cast<InstanceServer*>(data);
    (void)self->resume.release();  // removed by the return below
    self->accepting.reset(g_unix_fd_add(self->listener.get(), G_IO_IN, &on_accept, self));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_timeout(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    peer->owner->drop(peer);
    return G_SOURCE_REMOVE;
  }

  // Reads only what the header promises, never more than max_message, and
  // returns to the loop whenever the peer has nothing more to give yet.
  static gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    InstanceServer* self = peer->owner;
    char buf[4096];
    while (peer->received.size() < peer->want) {
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, peer->want - peer->received.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n <= 0) {
        self->drop(peer);
        return G_SOURCE_REMOVE;
      }
      peer->received.append(buf, static_cast<std::size_t>(n));
      if (peer->received.size() == instance::header_size && peer->want == instance::header_size) {
        auto size = instance::message_size(peer->received);
        if (!size) {
          self->drop(peer);
          return G_SOURCE_REMOVE;
        }
        peer->want = *size;
      }
    }
    // A start that gave up waiting tries again: its message is not taken.
    auto handover = instance::decode(peer->received);
    if (handover && self->deliver && still_waiting(fd)) {
      const char answer = self->deliver(std::move(*handover)) ? instance::ack : instance::refused;
      (void)::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    self->drop(peer);
    return G_SOURCE_REMOVE;
  }
};

InstanceClaim claim_instance(const std::string& identifier, int argc, char** argv) {
  // Anything that keeps the hand-over from working leaves this copy running
  // on its own rather than refusing to start.
  auto folder = runtime_folder(identifier);
  if (!folder) return {};
  const std::string socket_path = *folder + "/instance.sock";
  Fd lock(::open((*folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return {};
  auto message = handover_message(this_start(argc, argv));
  if (!message) return {};

  ClaimSteps steps;
  steps.listen = [&](std::unique_ptr<InstanceEndpoint>& endpoint) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
      return errno == EWOULDBLOCK || errno == EINTR ? ClaimSteps::Listen::taken : ClaimSteps::Listen::impossible;
    auto listener = listen_on(socket_path);
    if (!listener) return ClaimSteps::Listen::impossible;
    auto server = std::make_unique<InstanceServer>();
    server->lock = std::move(lock);
    server->listener = std::move(*listener);
    server->path = socket_path;
    endpoint = std::move(server);
    return ClaimSteps::Listen::serving;
  };
  steps.hand_over = [&] { return hand_over(socket_path, *message); };
  return shell::claim_instance(steps);
}

void AppGtk::deliver_launch(instance::Handover h) {
  // The launcher's token goes to every window first, so that the window the
  // program shows next may take the foreground.
  const std::string token = std::move(h.activation_token);
  if (!token.empty())
    for (const auto& w : windows_as<WindowGtk>())
      if (WebKitWebView* view = w->view())
        if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(top))
          gtk_window_set_startup_id(GTK_WINDOW(top), token.c_str());
  AppCore::deliver_launch(std::move(h));
  // Ends the launcher's busy feedback, whichever window (if any) came up.
  if (!token.empty()) gdk_notify_startup_complete_with_id(token.c_str());
}

}  // namespace shell::gtk
