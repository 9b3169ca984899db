// DiscordIpc against a fake Discord listening on real sockets (named pipes on
// Windows).
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_discord.hpp"
#include "ipc.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#endif

namespace lumora::discord {
namespace {

using namespace std::chrono_literals;
using testing::answer_for;
using testing::FakeDiscord;
using testing::frame_bytes;
using Handshake = FakeDiscord::Handshake;

// Each test has its own endpoint folder or prefix, so it doesn't meet a real client or another
// test. Two clocks are in play: the fake one decides when connect() may try again, while read
// limits run on real time and expire without advancing it.
class IpcTest : public ::testing::Test {
 protected:
  DiscordIpc make_ipc(std::chrono::milliseconds read_limit = 2000ms) {
    // The counter is shared with the transport, which the returned DiscordIpc owns, so a test can
    // still read it. Several clients made in one test add to the same count.
    return DiscordIpc(std::make_unique<testing::CountingTransport>(transport_at(place.path()), opens), clock.fn(),
                      read_limit);
  }
  // An unrelated event frame, as Discord sends them between answers.
  static std::string event(int i) {
    return frame_bytes(op_frame, nlohmann::json{{"cmd", "DISPATCH"}, {"evt", "ACTIVITY_JOIN"}, {"data", {{"i", i}}}, {"nonce", nullptr}});
  }

  testing::TempPlace place;
  testing::FakeClock clock;
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
};

TEST_F(IpcTest, HandshakeOnTheFirstIndexThatAnswersReady) {
  // Index 3 would also answer READY; it is there to show that the search ends at the first
  // success.
  FakeDiscord two(place.path(), 2), three(place.path(), 3);
  DiscordIpc ipc = make_ipc();
  ASSERT_TRUE(ipc.connect("1234"));
  EXPECT_TRUE(ipc.connected());
  EXPECT_EQ(ipc.client_id(), "1234");
  EXPECT_EQ(*opens, 3) << "0 and 1 absent, 2 accepted, nothing after";

  auto got = two.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcode, op_handshake);
  EXPECT_EQ(to_compact_json(got[0].payload), R"({"client_id":"1234","v":1})");
  EXPECT_EQ(three.connections(), 0);
}

TEST_F(IpcTest, EndpointsThatDoNotAnswerReadyAreClosedAndSkipped) {
  FakeDiscord error(place.path(), 0, Handshake::error);
  FakeDiscord closing(place.path(), 1, Handshake::close);
  FakeDiscord silent(place.path(), 2, Handshake::silent);
  FakeDiscord ping(place.path(), 3, Handshake::raw);  // READY, but not as opcode 1
  // The payload is what a client hopes for, so the opcode alone must cause the refusal.
  ping.set_handshake_bytes(frame_bytes(3, nlohmann::json{{"evt", "READY"}}));
  FakeDiscord not_json(place.path(), 4, Handshake::raw);
  not_json.set_handshake_bytes(frame_bytes(op_frame, std::string_view("evt READY")));
  FakeDiscord lower(place.path(), 5, Handshake::raw);
  lower.set_handshake_bytes(frame_bytes(op_frame, nlohmann::json{{"evt", "ready"}}));
  FakeDiscord ready(place.path(), 6);
  FakeDiscord later(place.path(), 7);

  DiscordIpc ipc = make_ipc(300ms);  // the silent one costs one read limit
  ASSERT_TRUE(ipc.connect("42"));
  // Indexes 0 to 6 were opened, once each, and index 7 was left alone.
  EXPECT_EQ(*opens, 7);
  EXPECT_EQ(ready.connections(), 1);
  EXPECT_EQ(later.connections(), 0);
  // The closing endpoint is missing from this list because it ends the connection itself. The
  // others learn of the hang-up on their own threads, hence the polling.
  for (FakeDiscord* f : {&error, &silent, &ping, &not_json, &lower}) {
    EXPECT_TRUE(testing::wait_until([&] { return f->client_hang_ups() == 1; })) << "connection left open";
  }
  EXPECT_EQ(closing.received().size(), 1u);
}

TEST_F(IpcTest, NothingListeningFailsAndTheNextTryWaitsFifteenWholeSeconds) {
  DiscordIpc ipc = make_ipc();
  EXPECT_FALSE(ipc.connect("1"));
  // All ten endpoints, 0 to 9, were tried.
  EXPECT_EQ(*opens, 10);

  // One millisecond short of the 15 seconds; the advance of 1 ms further down reaches them
  // exactly.
  clock.advance(14999ms);
  EXPECT_FALSE(ipc.connect("1"));
  EXPECT_EQ(*opens, 10) << "a throttled attempt touches no endpoint";

  FakeDiscord seven(place.path(), 7);
  clock.advance(1ms);
  EXPECT_TRUE(ipc.connect("1"));
  // The second real attempt opened indexes 0 to 7, so 10 + 8 = 18.
  EXPECT_EQ(*opens, 18);

  // Counted from the start of the previous attempt, successful or not.
  ipc.close();
  clock.advance(10s);
  EXPECT_FALSE(ipc.connect("1"));
  EXPECT_EQ(*opens, 18);
  // Together with the 10 s above this makes 15 s since the successful attempt began; close()
  // neither shortens nor restarts the wait.
  clock.advance(5s);
  EXPECT_TRUE(ipc.connect("1"));
}

TEST_F(IpcTest, AnswerIsFoundAmongUpToEightFramesByItsNonce) {
  // Frames that are not the answer: events, a nonce that is a number, a nonce
  // no command had, a payload that is not JSON, a ping.
  auto unrelated = [](int i) -> std::string {
    // The kinds repeat after five, so with seven frames the last two are an event and a numeric
    // nonce again.
    switch (i % 5) {
      case 0: return event(i);
      case 1: return frame_bytes(op_frame, nlohmann::json{{"nonce", 1}});
      case 2: return frame_bytes(op_frame, nlohmann::json{{"nonce", "0"}});
      case 3: return frame_bytes(op_frame, std::string_view("[not json"));
      default: return frame_bytes(3, nlohmann::json{{"nonce", nullptr}});
    }
  };
  struct Case {
    int unrelated;
    bool answered;
  };
  // Seven unrelated frames leave the answer as the eighth, which is still looked at; after eight
  // it would be the ninth and is not found.
  for (Case c : {Case{0, true}, Case{3, true}, Case{7, true}, Case{8, false}}) {
    FakeDiscord fake(place.path(), 0);
    // The lambda runs on the fake's thread and refers to c and unrelated. Both outlive fake, which
    // is destroyed and its thread joined at the end of each pass.
    fake.set_responder([&](const nlohmann::json& cmd) {
      std::string bytes;
      for (int i = 0; i < c.unrelated; ++i) bytes += unrelated(i);
      return FakeDiscord::Reply{bytes + answer_for(cmd)};
    });
    clock.advance(20s);
    DiscordIpc ipc = make_ipc();
    ASSERT_TRUE(ipc.connect("9"));
    auto answer = ipc.request("SET_ACTIVITY", {{"pid", 7}});
    ASSERT_TRUE(answer) << answer.error().message;
    if (c.answered) {
      EXPECT_EQ((*answer)["cmd"], "SET_ACTIVITY") << c.unrelated;
      EXPECT_EQ((*answer)["nonce"], fake.commands().at(0)["nonce"]) << c.unrelated;
    } else {
      EXPECT_TRUE(answer->is_null()) << "eight unrelated frames give null, not an error";
    }
  }
}

TEST_F(IpcTest, CommandFrameCarriesArgsCmdAndADecimalNonce) {
  FakeDiscord fake(place.path(), 0);
  DiscordIpc ipc = make_ipc();
  ASSERT_TRUE(ipc.connect("9"));
  ASSERT_TRUE(ipc.request("SET_ACTIVITY", {{"pid", 7}}));
  ASSERT_TRUE(ipc.request("SET_ACTIVITY", {{"pid", 7}}));
  auto cmds = fake.commands();
  ASSERT_EQ(cmds.size(), 2u);
  // The starting number is left open: the test requires a string of decimal digits and, for the
  // next command, a value one higher.
  const std::string n = cmds[0]["nonce"].get<std::string>();
  EXPECT_EQ(to_compact_json(cmds[0]), R"({"args":{"pid":7},"cmd":"SET_ACTIVITY","nonce":")" + n + "\"}");
  EXPECT_EQ(cmds[1]["nonce"], std::to_string(std::stoull(n) + 1));
}

TEST_F(IpcTest, FailuresWhileAwaitingTheAnswer) {
  struct Case {
    const char* name;
    std::function<FakeDiscord::Reply(const nlohmann::json&)> reply;
    std::string error;  // empty: any error will do
  };
  const std::vector<Case> cases = {
      {"close frame", [](auto&) { return FakeDiscord::Reply{event(1) + frame_bytes(op_close, std::string_view(R"({"code":1000})"))}; },
       "closed by Discord"},
      // Only the header is sent: reading the payload would wait out the read limit instead.
      {"oversize header", [](auto&) { return FakeDiscord::Reply{testing::frame_header(op_frame, 1'048'577)}; },
       "frame too big"},
      {"hang-up", [](auto&) { return FakeDiscord::Reply{"", true}; }, ""},
      {"hang-up mid-frame", [](auto& c) { return FakeDiscord::Reply{answer_for(c).substr(0, 12), true}; }, ""},
      {"silence", [](auto&) { return FakeDiscord::Reply{}; }, "Discord did not answer in time"},
  };
  for (const auto& c : cases) {
    // Each case starts a new fake at index 0, which works because the previous one has given up
    // the endpoint at the end of its pass.
    FakeDiscord fake(place.path(), 0);
    fake.set_responder(c.reply);
    clock.advance(20s);
    DiscordIpc ipc = make_ipc(300ms);
    ASSERT_TRUE(ipc.connect("9")) << c.name;
    const auto started = std::chrono::steady_clock::now();
    auto answer = ipc.request("SET_ACTIVITY", {{"pid", 1}});
    ASSERT_FALSE(answer) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error().message, c.error) << c.name;
    }
    // Well above the 300 ms read limit, so it catches a request that hangs without depending on
    // exact timing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    EXPECT_TRUE(ipc.connected()) << "the caller closes the connection";
  }
}

TEST_F(IpcTest, TheReadLimitBoundsTheWholeExchangeNotEachRead) {
  // Seven short events, then the answer, a byte every 10 ms: each single read
  // is quick (at most 140 ms), the whole exchange (about a second) is not.
  FakeDiscord fake(place.path(), 0);
  fake.set_responder([](const nlohmann::json& cmd) {
    std::string bytes;
    // Each of these frames has 8 header bytes and 2 payload bytes, so it takes about 100 ms to
    // arrive. After 400 ms roughly four have come in, and the answer is still far off.
    for (int i = 0; i < 7; ++i) bytes += frame_bytes(op_frame, std::string_view("{}"));
    bytes += frame_bytes(op_frame, nlohmann::json{{"nonce", cmd["nonce"]}});
    return FakeDiscord::Reply{bytes, false, 10ms};
  });
  DiscordIpc ipc = make_ipc(400ms);
  ASSERT_TRUE(ipc.connect("9"));
  const auto started = std::chrono::steady_clock::now();
  auto answer = ipc.request("SET_ACTIVITY", {{"pid", 1}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Discord did not answer in time");
  // The lower bound shows that the request did use its time and didn't fail early for another
  // reason; the upper one lies below the time the full reply needs.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 900ms);
}

// A peer that took the connection and reads nothing: a write that fills its
// pipe and a read of an answer that never comes each end as soon as the
// transport's stop is requested, long before their deadline; a pipe opened
// once stop was requested fails its first wait at once.
TEST_F(IpcTest, TheStopEndsAWaitingTransferAtOnce) {
  testing::DeafDiscord deaf(place.path(), 0);
  const std::vector<std::byte> big(4u << 20);
  struct Case {
    const char* name;
    std::function<shell::Status(Pipe&, Deadline)> transfer;
  };
  const std::vector<Case> cases = {
      {"a write to a full pipe", [&](Pipe& p, Deadline d) { return p.write_all(big, d); }},
      {"a read of an answer", [](Pipe& p, Deadline d) {
         std::array<std::byte, 8> header{};
         return p.read_exact(header, d);
       }},
  };
  for (const auto& c : cases) {
    shell::StopSignal stop;
    auto opened = transport_at(place.path(), &stop)->open(0);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
    const auto t0 = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { return c.transfer(**opened, t0 + 30s); });
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << c.name << ": nothing should end it yet";
    stop.request_stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << c.name << ": the stop did not end it";
    const shell::Status status = done.get();
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message, "the program is ending") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name;

    auto late = transport_at(place.path(), &stop)->open(0);
    ASSERT_TRUE(late) << c.name;
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.transfer(**late, t1 + 30s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s) << c.name << ": opened after the stop";
  }
  EXPECT_TRUE(testing::wait_until([&] { return deaf.connections() == 4; })) << deaf.connections();
}

TEST_F(IpcTest, AnAnswerOfExactlyTheSizeLimitIsAccepted) {
  FakeDiscord fake(place.path(), 0);
  fake.set_responder([](const nlohmann::json& cmd) {
    nlohmann::json a = {{"nonce", cmd["nonce"]}, {"data", ""}};
    // Measured with an empty data string, this is the size of everything around it. The letter d
    // needs no escaping, so each one adds exactly one byte and the total comes to the limit.
    const std::size_t fixed = to_compact_json(a).size();
    a["data"] = std::string(max_frame_payload - fixed, 'd');
    return FakeDiscord::Reply{frame_bytes(op_frame, a)};
  });
  DiscordIpc ipc = make_ipc();
  ASSERT_TRUE(ipc.connect("9"));
  auto answer = ipc.request("SET_ACTIVITY", {{"pid", 1}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(to_compact_json(*answer).size(), max_frame_payload);
}

TEST_F(IpcTest, RequestWithoutAConnectionFails) {
  DiscordIpc ipc = make_ipc();
  EXPECT_FALSE(ipc.request("SET_ACTIVITY", nlohmann::json::object()));
}

TEST_F(IpcTest, CloseDropsTheConnectionWithoutSendingAnything) {
  FakeDiscord fake(place.path(), 0);
  DiscordIpc ipc = make_ipc();
  ASSERT_TRUE(ipc.connect("9"));
  ipc.close();
  EXPECT_FALSE(ipc.connected());
  // The fake notices the closed connection on its own thread, so the count may lag behind close().
  EXPECT_TRUE(testing::wait_until([&] { return fake.client_hang_ups() == 1; }));
  EXPECT_EQ(fake.received().size(), 1u) << "only the handshake";
}

#ifndef _WIN32

TEST_F(IpcTest, StaleSocketFileIsSkipped) {
  // A socket file nobody listens on, as a crashed client leaves behind.
  const std::string stale = place.path() + "discord-ipc-0";
  // bind creates the socket file, and closing the descriptor does not remove it. Since listen()
  // was not called, connecting to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  FakeDiscord one(place.path(), 1);
  DiscordIpc ipc = make_ipc();
  EXPECT_TRUE(ipc.connect("9"));
  EXPECT_EQ(one.connections(), 1);
}

TEST_F(IpcTest, SocketOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string path = place.path() + "discord-ipc-0";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The socket is bound while still root; the child inherits the descriptor and needs no rights in
  // the folder to listen on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The listener's credentials are taken when it calls listen().
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[256];
    // Reading until the client closes keeps the connection open, so a failed open() can't be
    // blamed on the peer hanging up.
    while (c >= 0 && ::read(c, buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  ::close(fd);

  // Until the child listens, connecting is refused; then the uid check speaks.
  auto transport = transport_at(place.path());
  shell::Result<std::unique_ptr<Pipe>> opened = shell::fail("not tried");
  // At most 500 tries with 10 ms between them, about 5 s in all. A success or an error other than
  // "refused" ends the loop.
  for (int i = 0; i < 500; ++i) {
    opened = transport->open(0);
    if (opened || opened.error().message.find("refused") == std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "socket belongs to another user");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(UnixSocketFolders, RuntimeAndTempFoldersInOrderEachWithThePackagedSubfolders) {
  const std::vector<std::string> subs = {"", "app/com.discordapp.Discord/", "snap.discord/",
                                         ".flatpak/com.discordapp.Discord/xdg-run/"};
  // Expected order: one base folder with its four subfolders, then the next base, so two bases
  // give eight entries.
  auto expand = [&](std::vector<std::string> bases) {
    std::vector<std::string> out;
    for (auto& b : bases)
      for (auto& s : subs) out.push_back(b + s);
    return out;
  };
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> bases;
  };
  // With no variables set, /tmp/ alone remains. In the third case "/tmp" and "/tmp/" are the same
  // folder once the slash is added, and TEMP repeats the runtime folder, so each is kept once, at
  // its first place. In the last case the empty value and the relative path are passed over.
  const std::vector<Case> cases = {
      {{}, {"/tmp/"}},
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp/"}},
       {"/run/user/1000/", "/var/tmp/", "/tmp/"}},
      {{{"XDG_RUNTIME_DIR", "/run/user/1000/"}, {"TMPDIR", "/tmp"}, {"TMP", "/tmp/"}, {"TEMP", "/run/user/1000"}},
       {"/run/user/1000/", "/tmp/"}},
      {{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "relative/dir"}, {"TMP", "/t"}, {"TEMP", "/e"}}, {"/t/", "/e/", "/tmp/"}},
  };
  for (const auto& c : cases) {
    // Stands in for std::getenv, with a null pointer for an unset variable. The returned text
    // belongs to c.env, which outlives the call.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(unix_socket_folders(getenv), expand(c.bases));
  }
}

TEST_F(IpcTest, FlatpakSubfolderIsSearchedAfterTheFolderItself) {
  // Index stays the outer loop: discord-ipc-0 in a subfolder beats discord-ipc-1 in the folder.
  std::filesystem::create_directories(place.path() + "app/com.discordapp.Discord");
  FakeDiscord flatpak(place.path() + "app/com.discordapp.Discord/", 0);
  FakeDiscord plain(place.path(), 1);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", place.path().c_str(), 1);
  // The variable must be set while the transport is being made. It is put back before connect(),
  // so the folder list has to be settled by then, and later tests in this process see the old
  // value.
  auto transport = system_transport();
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  DiscordIpc ipc(std::move(transport), clock.fn());
  ASSERT_TRUE(ipc.connect("9"));
  EXPECT_EQ(flatpak.connections(), 1);
  EXPECT_EQ(plain.connections(), 0);
}

#endif  // !_WIN32

#ifdef _WIN32

// A peer that accepts the connection and never reads: once the pipe is full a
// write ends at its deadline, as a read does, instead of holding the worker
// (and the program's end, which joins it) for ever.
TEST_F(IpcTest, APeerThatNeverReadsEndsAWriteAtItsDeadline) {
  const std::string name = place.path() + "discord-ipc-0";
  HANDLE server = CreateNamedPipeW(std::wstring(name.begin(), name.end()).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // ConnectNamedPipe on this handle blocks until a client arrives, so it needs its own thread
  // while the test opens the client end.
  std::thread accept([server] { ConnectNamedPipe(server, nullptr); });
  auto opened = transport_at(place.path())->open(0);
  accept.join();
  ASSERT_TRUE(opened) << opened.error().message;
  std::unique_ptr<Pipe> pipe = std::move(*opened);

  // 4 MiB is 1024 times the 4096-byte pipe buffer, so the write can't complete without a reader.
  const std::vector<std::byte> big(4u << 20);
  const auto t0 = std::chrono::steady_clock::now();
  // The write runs on another thread so that the test can stop waiting after 5 s, even if the
  // write itself doesn't return.
  auto write = std::async(std::launch::async, [&] { return pipe->write_all(big, t0 + 300ms); });
  const bool ended = write.wait_for(5s) == std::future_status::ready;
  CloseHandle(server);  // a write still blocked ends with the pipe, so the test itself ends
  // get() waits for the write to end, so it has to come after the server handle is closed; ended
  // was already recorded, so that close can't hide a missed deadline.
  const shell::Status status = write.get();
  EXPECT_TRUE(ended) << "the write outlived its deadline by seconds";
  EXPECT_FALSE(status);
}

#endif

}  // namespace
}  // namespace lumora::discord
