// One copy per user on the GTK backend: copies of this program (run with
// --copy) go through shell::run() as Lumora does; the test starts them,
// talks to their socket directly, and reads what each copy reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../src/common/instance_protocol.hpp"
#include "../../src/gtk/backend.hpp"
#include "shell/app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string id = "com.lumora.instance-test";

void report(const std::string& line) {
  const char* path = std::getenv("INSTANCE_REPORT");
  if (!path) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string text = line + "\n";
  if (fd >= 0) {
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
}

// A copy: reports when its loop is ready and every hand-over it gets. With
// --hang it also runs a worker that ignores the stop signal until the test
// makes the release file, so its end hangs in the join.
int run_copy(int argc, char** argv) {
  const bool hang = argc >= 2 && std::string(argv[1]) == "--hang";
  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", id};
  plan.app_pages_host = "lumora.localhost";
  plan.exit_when_last_window_closed = false;
  plan.setup = [hang](shell::App& app) -> shell::Status {
    report("ready " + std::to_string(::getpid()));
    if (!hang) return {};
    return app.start_thread([] {
      const std::string release = std::string(std::getenv("INSTANCE_REPORT")) + ".release";
      while (!fs::exists(release)) std::this_thread::sleep_for(50ms);
    });
  };
  plan.on_second_launch = [](shell::App&, std::vector<std::string> args, std::string cwd) {
    std::string line = "launch\t" + cwd;
    for (const auto& a : args) line += "\t" + a;
    report(line);
  };
  auto status = shell::run(std::move(plan), argc, argv);
  if (!status) report("failed\t" + status.error().message);
  return status ? *status : 3;
}

class GtkInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::setenv(name, root_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("INSTANCE_REPORT", (root_ / "report").c_str(), 1);
    ::unsetenv("DESKTOP_STARTUP_ID");
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus under the test's display
  }
  void TearDown() override {
    for (pid_t p : running_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  fs::path folder() const { return root_ / "run" / id; }
  fs::path socket_path() const { return folder() / "instance.sock"; }

  pid_t start(std::vector<std::string> args, const fs::path& cwd = "/") {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), const_cast<char*>("--copy")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    running_.push_back(pid);
    return pid;
  }

  // The exit status, or -1 when the copy did not end in time.
  int finish(pid_t pid, std::chrono::milliseconds limit = 15s) {
    const auto end = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    std::erase(running_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<std::string> lines(const std::string& prefix) const {
    std::ifstream in(root_ / "report");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  bool wait_lines(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit = 20s) const {
    const auto end = Clock::now() + limit;
    while (lines(prefix).size() < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // A raw connection to the running copy's socket.
  int connect_raw() const {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path().c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  fs::path root_;
  std::vector<pid_t> running_;
};

bool wait_until_gone(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  for (const auto end = Clock::now() + limit; fs::exists(path);) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

TEST_F(GtkInstance, ASecondStartHandsOverAndGarbageLeavesTheRunningCopyWorking) {
  const pid_t first = start({});
  ASSERT_TRUE(wait_lines("ready", 1));
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directories(root_ / "some dir");
  ::setenv("DESKTOP_STARTUP_ID", "launcher-1_TIME0", 1);
  const pid_t second = start({"--minimized", "x y"}, root_ / "some dir");
  ::unsetenv("DESKTOP_STARTUP_ID");
  EXPECT_EQ(finish(second), 0);
  ASSERT_TRUE(wait_lines("launch", 1));
  EXPECT_EQ(lines("launch")[0], "launch\t" + (root_ / "some dir").string() + "\t--minimized\tx y");

  // Garbage, lies about sizes and a huge argument list: each connection is
  // closed without an answer, and nothing reaches the program.
  std::string huge_list = u32(1) + "/" + u32(0) + u32(1000000);
  for (int i = 0; i < 20000; ++i) huge_list += u32(1) + "a";
  const std::string sends[] = {
      "GET / HTTP/1.0\r\n\r\n",
      "LMHO" + u32(1) + u32(0xffffffffu),
      "LMHO" + u32(1) + u32(static_cast<std::uint32_t>(huge_list.size())) + huge_list,
      "LMHO" + u32(1) + u32(9) + u32(1) + "/" + u32(0) + u32(1000000),
      std::string(shell::instance::header_size, '\0'),
  };
  for (const auto& bytes : sends) {
    const int s = connect_raw();
    (void)::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char c = 0;
    EXPECT_LE(::recv(s, &c, 1, 0), 0) << "an answer to garbage";
    ::close(s);
  }
  // A peer that sends half a header and waits does not hold up the loop.
  const int slow = connect_raw();
  ASSERT_EQ(::send(slow, "LMH", 3, MSG_NOSIGNAL), 3);

  const pid_t third = start({"again"});
  EXPECT_EQ(finish(third), 0);
  ASSERT_TRUE(wait_lines("launch", 2));
  EXPECT_EQ(lines("launch")[1], "launch\t/\tagain");
  // The slow peer is let go after the read limit.
  char c = 0;
  EXPECT_EQ(::recv(slow, &c, 1, 0), 0);
  ::close(slow);

  EXPECT_EQ(lines("ready").size(), 1u);
  EXPECT_EQ(lines("launch").size(), 2u);
  ::kill(first, SIGTERM);
  EXPECT_EQ(finish(first), 0);
  EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(GtkInstance, AStaleSocketOrACrashedCopyNeverBlocksTheNextStart) {
  // What a crash leaves: a socket file nobody listens on.
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all);
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }
  const pid_t first = start({});
  ASSERT_TRUE(wait_lines("ready", 1));
  EXPECT_EQ(finish(start({"one"})), 0);
  ASSERT_TRUE(wait_lines("launch", 1));

  // The running copy crashes; the next start takes over.
  ::kill(first, SIGKILL);
  finish(first);
  const pid_t next = start({});
  ASSERT_TRUE(wait_lines("ready", 2));
  EXPECT_EQ(finish(start({"two"})), 0);
  ASSERT_TRUE(wait_lines("launch", 2));
  EXPECT_EQ(lines("launch")[1], "launch\t/\ttwo");
  ::kill(next, SIGTERM);
  EXPECT_EQ(finish(next), 0);
}

// Quit reaches a copy whose end then hangs in a join: the socket goes as the
// quit comes, so the next start becomes a running copy of its own instead of
// handing over to one that will never show it.
TEST_F(GtkInstance, AStartAfterQuitIsNotHandedToTheEndingCopy) {
  const pid_t first = start({"--hang"});
  ASSERT_TRUE(wait_lines("ready", 1));
  ::kill(first, SIGTERM);  // the desktop's quit: the program's own quit(0)
  ASSERT_TRUE(wait_until_gone(socket_path())) << "the socket outlived the quit";
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(finish(first, 0ms), -1) << "the first copy should still be ending";

  const pid_t next = start({"next"});
  EXPECT_TRUE(wait_lines("ready", 2));
  EXPECT_TRUE(lines("launch").empty());
  ::kill(next, SIGTERM);
  EXPECT_EQ(finish(next), 0);

  std::ofstream((root_ / "report").string() + ".release") << "release";
  EXPECT_EQ(finish(first), 0);
}

// A copy that never takes the start still gets its end (two copies would
// fight over one profile), as a failure in words, not as a start shown.
TEST_F(GtkInstance, ACopyThatNeverTakesTheStartEndsItWithAFailure) {
  // The lock is held (as by a copy still starting) and nobody listens.
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all);
  const int lock = ::open((folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const auto began = Clock::now();
  EXPECT_EQ(finish(start({"--minimized"})), 3);
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 900ms);  // 40 tries, 25 ms apart
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(lines("ready").empty());
  EXPECT_EQ(lines("failed"), std::vector<std::string>{"failed\tanother copy is running but does not take starts"});
  ::close(lock);
}

// The running copy as an older Lumora: it holds the lock, reads the message
// and answers the old ack whatever it then does. The start ends with 0, as
// it did with such a copy before.
TEST_F(GtkInstance, AnOlderCopysAckStillEndsTheStart) {
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all);
  const int lock = ::open((folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path().c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string message;
  std::thread old_copy([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char buf[4096];
    for (std::size_t want = shell::instance::header_size; message.size() < want;) {
      const ssize_t n = ::recv(peer, buf, std::min(sizeof buf, want - message.size()), 0);
      if (n <= 0) break;
      message.append(buf, static_cast<std::size_t>(n));
      if (message.size() == shell::instance::header_size)
        if (auto size = shell::instance::message_size(message)) want = *size;
    }
    (void)::send(peer, &shell::instance::ack, 1, MSG_NOSIGNAL);
    ::close(peer);
  });
  EXPECT_EQ(finish(start({"--minimized"})), 0);
  old_copy.join();
  auto handover = shell::instance::decode(message);
  ASSERT_TRUE(handover);
  EXPECT_EQ(handover->args, std::vector<std::string>{"--minimized"});
  EXPECT_TRUE(lines("ready").empty());
  ::close(listener);
  ::close(lock);
}

// A running copy that is ending refuses the start (its program would never
// show it): the start tries again, and once that copy is gone it becomes the
// running copy itself. Served in this process, which plays the ending copy.
TEST_F(GtkInstance, AStartRefusedByAnEndingCopyRunsOnceThatCopyIsGone) {
  char name[] = "lumora";
  char* argv[] = {name, nullptr};
  auto claim = shell::gtk::claim_instance(id, 1, argv);
  ASSERT_TRUE(claim.endpoint);
  int offered = 0;
  ASSERT_TRUE(claim.endpoint->serve([&](shell::instance::Handover) {
    ++offered;
    return false;
  }));
  const pid_t next = start({"late"});
  for (const auto end = Clock::now() + 10s; offered < 2 && Clock::now() < end;) g_main_context_iteration(nullptr, FALSE);
  EXPECT_GE(offered, 2) << "the refused start did not try again";
  EXPECT_EQ(finish(next, 0ms), -1) << "the refused start ended";
  claim.endpoint.reset();  // the ending copy's end
  EXPECT_TRUE(wait_lines("ready", 1)) << "the start never became the running copy";
  EXPECT_TRUE(lines("launch").empty());
  ::kill(next, SIGTERM);
  EXPECT_EQ(finish(next), 0);
}

// A running copy whose loop is busy past the start's limit: the start gets
// no answer and tries again; the copy, free again, drops the message of the
// try that gave up and takes the next, so the start arrives once.
TEST_F(GtkInstance, ABusyCopyTakesARetriedStartOnce) {
  char name[] = "lumora";
  char* argv[] = {name, nullptr};
  auto claim = shell::gtk::claim_instance(id, 1, argv);
  ASSERT_TRUE(claim.endpoint);
  std::vector<shell::instance::Handover> got;
  ASSERT_TRUE(claim.endpoint->serve([&](shell::instance::Handover h) {
    got.push_back(std::move(h));
    return true;
  }));
  const pid_t next = start({"busy"});
  std::this_thread::sleep_for(1500ms);  // the loop is not served
  int status = -1;
  for (const auto end = Clock::now() + 10s; status < 0 && Clock::now() < end;) {
    g_main_context_iteration(nullptr, FALSE);
    status = finish(next, 0ms);
    std::this_thread::sleep_for(5ms);
  }
  for (const auto end = Clock::now() + 300ms; Clock::now() < end;) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"busy"});
}

// Out of file descriptors, accept4 fails and the socket's level-triggered
// source would fire again at once, spinning the loop: the running copy stops
// watching for a while instead, and takes the waiting start once descriptors
// are free. Served in this process so that its descriptors can run out.
TEST_F(GtkInstance, OutOfDescriptorsTheLoopIsNotSpunAndTheWaitingStartIsTakenLater) {
  char name[] = "lumora";
  char* argv[] = {name, nullptr};
  auto claim = shell::gtk::claim_instance(id, 1, argv);
  ASSERT_TRUE(claim.endpoint);
  std::vector<shell::instance::Handover> got;
  ASSERT_TRUE(claim.endpoint->serve([&](shell::instance::Handover h) {
    got.push_back(std::move(h));
    return true;
  }));

  // A start waits in the listener's backlog, its whole message sent.
  shell::instance::Handover start;
  start.args = {"--minimized"};
  start.cwd = "/";
  auto message = shell::handover_message(start);
  ASSERT_TRUE(message);
  const int peer = connect_raw();
  ASSERT_EQ(::send(peer, message->data(), message->size(), MSG_NOSIGNAL), static_cast<ssize_t>(message->size()));

  // No descriptor left for accept4.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(peer)) >= 0;) filler.push_back(fd);
  const int exhausted = errno;

  // The loop's wake-ups over 300 ms: a tick of 20 ms wakes it about 15 times;
  // a source that fires again at once, thousands of times.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  int wakeups = 0;
  for (const auto end = Clock::now() + 300ms; Clock::now() < end; ++wakeups) g_main_context_iteration(nullptr, TRUE);

  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(exhausted, EMFILE);
  EXPECT_LT(wakeups, 100) << "the loop spins while no descriptor is free";
  EXPECT_TRUE(got.empty());

  // Descriptors are free again: the waiting start is taken and answered.
  for (const auto end = Clock::now() + 5s; got.empty() && Clock::now() < end;) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"--minimized"});
  char ack = 0;
  EXPECT_EQ(::recv(peer, &ack, 1, 0), 1);
  ::close(peer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--copy") return run_copy(argc - 1, argv + 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
