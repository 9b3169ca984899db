// The image helper on Linux: this program's own executable (/proc/self/exe,
// which still names the running file after a package upgrade replaced it),
// started with posix_spawn in a process group of its own, the picture on a
// socket as stdin, the answer on another as stdout.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../common/image.hpp"
#include "shell/posix/fd.hpp"

extern char** environ;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMORA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LUMORA_ASAN 1
#endif

namespace shell::image {

namespace helper {

Status limit_self(const HelperLimits& limits) {
  // Ends with the thread that started it, should the program die without
  // killing it (a crash): no decode outlives the program for its CPU limit.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return fail("image: cannot tie the helper to the program");
  // A decoder that crashes on a hostile picture leaves no core file behind.
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) return fail("image: cannot limit the helper's core files");
  // SIGXCPU at the soft limit, SIGKILL a second later.
  const rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds) + 1};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return fail("image: cannot limit the helper's CPU time");
#ifndef LUMORA_ASAN
  // RLIMIT_DATA, not RLIMIT_AS: the program links WebKitGTK, and at main its
  // address space is already some 430 MiB, most of it libraries mapped from
  // their files; its data mappings (private and writable: the heap, malloc's
  // large blocks) are some 175 MiB, most of that reserved and never touched.
  // The limit on data is what a decoder's allocations meet.
  const rlimit data{static_cast<rlim_t>(limits.memory_bytes), static_cast<rlim_t>(limits.memory_bytes)};
  if (setrlimit(RLIMIT_DATA, &data) != 0) return fail("image: cannot limit the helper's memory");
#else
  // AddressSanitizer has mapped terabytes of shadow memory by now, counted as
  // data: any memory limit would fail the sanitizer's next mapping. Sanitized
  // builds keep the CPU and wall limits only.
#endif
  return {};
}

Result<std::vector<unsigned char>> read_input(std::size_t max) {
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("image: cannot read the picture");
    }
    if (bytes.size() + static_cast<std::size_t>(n) > max) return fail("image: the picture is too large");
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

bool write_output(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace helper

namespace {

using Clock = std::chrono::steady_clock;

// The helper's process group, killed and reaped however the call ends. Its
// pid stays ours until reap(): a kill never reaches another process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    (void)reap();
  }
  void kill() {
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  // The exit status (waitpid's); blocks until the helper has ended. Only once
  // nothing else may kill() any more.
  int reap() {
    if (reaped_) return status_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    reaped_ = true;
    status_ = status;
    return status_;
  }
  // True once the helper has ended (and is reaped), without waiting.
  bool ended() {
    std::lock_guard lock(mutex_);
    if (reaped_) return true;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    reaped_ = true;
    status_ = r == pid_ ? status : 0;
    return true;
  }

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
  int status_ = 0;
};

Status spawn_helper(pid_t& pid, int stdin_fd, int stdout_fd, int max_px, const HelperLimits& limits) {
  std::vector<std::string> args = helper::arguments(max_px, limits);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Nothing of ours open in it but the two sockets; quiet; the signals as a
  // new program expects them; a group of its own, so that one kill ends it
  // and anything it might start.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&files, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const int error = posix_spawn(&pid, self.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (error != 0) return fail(std::string("image: cannot start the helper: ") + std::strerror(error));
  return {};
}

std::string ended_how(int status) {
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGXCPU) return "image: the picture took too much CPU time to decode";
    return "image: the decoder failed (signal " + std::to_string(WTERMSIG(status)) + ")";
  }
  if (WIFEXITED(status)) return "image: the decoder failed (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  return "image: the decoder failed";
}

}  // namespace

Result<std::vector<unsigned char>> to_png_in_helper(const std::vector<unsigned char>& bytes, int max_px,
                                                    const StopSignal& stop, const HelperLimits& limits) {
  if (auto allowed = helper::check_request(bytes, max_px, stop, limits); !allowed) return fail(allowed.error().message);
  const auto deadline = Clock::now() + limits.wall;
  // Sockets, not pipes: a write to a helper that has ended fails with
  // MSG_NOSIGNAL instead of raising SIGPIPE in the program.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return fail("image: no socket for the helper");
  Fd in_parent(in[0]), in_child(in[1]);
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) return fail("image: no socket for the helper");
  Fd out_parent(out[0]), out_child(out[1]);
  shutdown(in_parent.get(), SHUT_RD);
  shutdown(out_parent.get(), SHUT_WR);

  pid_t pid = -1;
  if (auto spawned = spawn_helper(pid, in_child.get(), out_child.get(), max_px, limits); !spawned) return fail(spawned.error().message);
  in_child.reset();
  out_child.reset();
  Child child(pid);
  // The program's end kills the helper at once: the sockets close and the
  // wait below returns. Gone before `child` reaps it.
  auto on_stop = stop.on_stop([&child] { child.kill(); });
  fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);
  fcntl(out_parent.get(), F_SETFL, O_NONBLOCK);

  // A PNG of max_px² pixels at 4 bytes each, stored, with room for its chunks.
  const std::size_t max_output = static_cast<std::size_t>(max_px) * static_cast<std::size_t>(max_px) * 4 + (64 << 10);
  std::vector<unsigned char> answer;
  std::size_t sent = 0;
  bool too_long = false, too_much = false;
  for (;;) {
    pollfd fds[2] = {{out_parent.get(), POLLIN, 0}, {in_parent.get(), POLLOUT, 0}};
    const nfds_t count = in_parent ? 2 : 1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      too_long = true;
      break;
    }
    const int ready = poll(fds, count, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (count == 2 && fds[1].revents) {
      const ssize_t n = send(in_parent.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // All sent, or a helper that reads no more: the end of its input.
      if (sent == bytes.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) in_parent.reset();
    }
    if (fds[0].revents) {
      unsigned char chunk[65536];
      const ssize_t n = ::read(out_parent.get(), chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      if (answer.size() + static_cast<std::size_t>(n) > max_output) {
        too_much = true;
        break;
      }
      answer.insert(answer.end(), chunk, chunk + n);
    }
  }
  // Its answer is in; it ends by itself within the deadline, or is made to.
  while (!too_long && !too_much && !stop.stop_requested() && !child.ended()) {
    if (Clock::now() >= deadline) too_long = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (too_long || too_much) child.kill();
  on_stop = {};
  const int status = child.reap();
  if (stop.stop_requested()) return fail("image: the program is ending");
  if (too_long) return fail("image: the picture took too long to decode");
  if (too_much) return fail("image: the decoder said too much");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    static constexpr unsigned char png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (answer.size() < sizeof png_signature || !std::equal(std::begin(png_signature), std::end(png_signature), answer.begin()))
      return fail("image: the decoder gave no PNG");
    return answer;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && !answer.empty() && answer.size() < 4096)
    return fail(std::string(answer.begin(), answer.end()));
  return fail(ended_how(status));
}

}  // namespace shell::image
