// The presence worker against a fake Discord on real sockets (named pipes on
// Windows), with a hand-moved clock: a simulated minute runs at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "fake_app.hpp"
#include "fake_discord.hpp"
#include "presence.hpp"
#include "presence_report.hpp"
#include "test_support.hpp"

namespace lumora::discord {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeDiscord;
using time_point = std::chrono::steady_clock::time_point;

// The expected small image and button address are both built from this origin.
constexpr const char* kOrigin = "https://music.example";
constexpr std::uint32_t kPid = 4321;
// Congruent to 1 modulo 3: starts of W0-1, W0 and W0+1 share one 3-second step.
constexpr std::int64_t kWall0 = 1'700'000'002;

// One frame the worker wrote, stamped with the simulated time.
struct Sent {
  // Simulated time, so differences between entries are exact and don't depend on how fast the test
  // machine runs.
  time_point at;
  std::uint32_t opcode;
  nlohmann::json payload;
};
using SentLog = std::vector<Sent>;

// Wraps a transport and stamps every frame written through it.
class StampingTransport final : public Transport {
 public:
  // The clock is taken by value, but copies of a FakeClock share one counter, so the stamps follow
  // every advance the test makes.
  StampingTransport(std::unique_ptr<Transport> inner, FakeClock clock, std::shared_ptr<SentLog> log)
      : inner_(std::move(inner)), clock_(clock), log_(std::move(log)) {}

  // A failed open is handed back as it is; only a pipe that really opened gets wrapped, so failed
  // attempts leave no trace in the log.
  shell::Result<std::unique_ptr<Pipe>> open(int index) override {
    auto pipe = inner_->open(index);
    if (!pipe) return pipe;
    return std::unique_ptr<Pipe>(std::make_unique<StampingPipe>(std::move(*pipe), clock_, log_));
  }

 private:
  class StampingPipe final : public Pipe {
   public:
    StampingPipe(std::unique_ptr<Pipe> inner, FakeClock clock, std::shared_ptr<SentLog> log)
        : inner_(std::move(inner)), clock_(clock), log_(std::move(log)) {}
    // Logs before it passes the bytes on, so a frame whose write then fails is in the log too.
    // Tests that need to know what arrived ask the fake Discord instead.
    shell::Status write_all(std::span<const std::byte> bytes, Deadline deadline) override {
      std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::uint32_t opcode = static_cast<unsigned char>(text[0]);  // opcodes used are < 256
      // Relies on the worker writing header and payload in one call: the JSON starts after the 8
      // header bytes, and a header written alone would make the parse throw. The log has no lock,
      // so read it only when the worker runs on the test's own thread or has been joined.
      log_->push_back({clock_.now(), opcode, nlohmann::json::parse(text.substr(8))});
      return inner_->write_all(bytes, deadline);
    }
    shell::Status read_exact(std::span<std::byte> out, Deadline deadline) override {
      return inner_->read_exact(out, deadline);
    }

   private:
    std::unique_ptr<Pipe> inner_;
    FakeClock clock_;
    std::shared_ptr<SentLog> log_;
  };

  std::unique_ptr<Transport> inner_;
  FakeClock clock_;
  std::shared_ptr<SentLog> log_;
};

// Scripted messages at simulated times; waiting moves the clock instead of
// sleeping. Takes everything due at once and keeps the newest, like the channel.
class ScriptedInbox {
 public:
  ScriptedInbox(FakeClock clock, time_point end) : clock_(clock), end_(end) {}
  // Events must be added in time order, because next() looks only at the front of the queue.
  void at(time_point t, PresenceMessage m) { events_.emplace_back(t, std::move(m)); }

  // Each call either delivers a message, reports the end or uses up the whole wait, and the
  // simulated time moves to match. Nothing else moves the clock during run_minute, so the times at
  // which the worker acts follow from the waits it asks for.
  PresenceReceiver::Received next(std::chrono::milliseconds wait) {
    const time_point deadline = clock_.now() + wait;
    if (!events_.empty() && events_.front().first <= deadline) {
      // Jumps only forward. With the clock at 3.0 s, a wait of 4 s and an event at 5.1 s, the
      // clock lands on 5.1 s, not on 7.0 s. An event already overdue leaves the clock alone.
      if (events_.front().first > clock_.now()) clock_.set(events_.front().first);
      PresenceReceiver::Received r{PresenceReceiver::Status::message, {}};
      // If the clock has already passed events at 1.1, 2.1 and 3.1 s, only the one at 3.1 s is
      // returned and the other two are lost.
      while (!events_.empty() && events_.front().first <= clock_.now()) {
        r.message = std::move(events_.front().second);
        events_.pop_front();
      }
      return r;
    }
    // Closes only once the script is used up and the end is reached, so a worker still holding a
    // message gets quiet time in which to send it.
    if (events_.empty() && clock_.now() >= end_) return {PresenceReceiver::Status::closed, {}};
    clock_.set(deadline);
    return {PresenceReceiver::Status::timeout, {}};
  }

 private:
  FakeClock clock_;
  time_point end_;
  std::deque<std::pair<time_point, PresenceMessage>> events_;
};

// The app is numeric and the title is set by the callers, so presence_for turns this into a
// presence while playing is true and into a clear when it is false. The album stays unset.
NowPlaying report(const std::string& title, double cur, double dur = 240.0, bool playing = true) {
  NowPlaying r;
  r.on = r.discord = true;
  r.playing = playing;
  r.app = "42";
  r.t = title;
  r.a = "Artist";
  r.art = "https://img.example/a.jpg";
  r.cur = cur;
  r.dur = dur;
  return r;
}

// A position that wobbles around the truth by up to 0.6 s either way, as the
// page's timer and our clock drift against each other.
double jittered(int k) {
  // Against the wall time kWall0 + k, k = 1 gives 1.5 and a start of kWall0, k = 2 gives 3.05 and
  // kWall0 - 1, and k = 5 gives 4.9 and kWall0 + 1. The ends shift by 240, a multiple of 3, so
  // they share one step as well.
  static constexpr double wobble[] = {-0.6, 0.0, 0.55, -0.2, 0.3};
  return k + 0.5 + wobble[k % 5];
}

class WorkerTest : public ::testing::Test {
 protected:
  // The counter sits inside the stamping layer and counts each endpoint tried, including those
  // that fail to open. Tests that pass a null inbox must not call run(); they drive the worker
  // through offer() and act().
  std::unique_ptr<PresenceWorker> make_worker(PresenceWorker::Inbox inbox,
                                              std::chrono::milliseconds read_limit = 2000ms) {
    auto transport = std::make_unique<StampingTransport>(
        std::make_unique<testing::CountingTransport>(transport_at(place.path()), opens), clock, sent);
    return std::make_unique<PresenceWorker>(std::move(inbox), DiscordIpc(std::move(transport), clock.fn(), read_limit),
                                            kOrigin, kPid, clock.fn());
  }

  // Reports once a second for a minute (report k at second k + 0.1), then
  // lets the worker run five more quiet seconds and closes the channel.
  void run_minute(const std::function<NowPlaying(int)>& report_at) {
    const time_point t0 = clock.now();
    auto inbox = std::make_shared<ScriptedInbox>(clock, t0 + 65s);
    // The wall time passed to presence_for advances with k, so a song whose position also grows by
    // one second per report keeps the same start.
    for (int k = 0; k < 60; ++k) inbox->at(t0 + k * 1s + 100ms, presence_for(report_at(k), kWall0 + k));
    auto worker = make_worker([inbox](std::chrono::milliseconds w) { return inbox->next(w); });
    // Runs on the test's own thread and returns when the inbox reports closed, so the log is
    // complete and can be read without a lock afterwards.
    worker->run();
    // seconds_in() measures from start, so a test that doesn't use run_minute must set it before
    // asking for seconds.
    start = t0;
  }

  // Leaves out the handshakes, which go through the same log under another opcode.
  std::vector<Sent> set_activity() const {
    std::vector<Sent> out;
    for (const auto& s : *sent) {
      if (s.opcode == op_frame && s.payload.value("cmd", "") == "SET_ACTIVITY") out.push_back(s);
    }
    return out;
  }

  // Checks the gap between neighbours only; the first command has nothing to wait for.
  void expect_spacing(const std::vector<Sent>& cmds) const {
    for (std::size_t i = 1; i < cmds.size(); ++i) {
      EXPECT_GE(cmds[i].at - cmds[i - 1].at, 4s) << "command " << i;
    }
  }

  double seconds_in(const Sent& s) const { return std::chrono::duration<double>(s.at - start).count(); }

  testing::TempPlace place;
  FakeClock clock;
  time_point start;
  std::shared_ptr<SentLog> sent = std::make_shared<SentLog>();
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
};

TEST_F(WorkerTest, SteadyPlaybackWithJitterSendsOneCommandInAMinute) {
  FakeDiscord discord(place.path(), 0);
  run_minute([](int k) { return report("Song", jittered(k)); });

  auto cmds = set_activity();
  ASSERT_EQ(cmds.size(), 1u) << "jitter alone must send nothing";
  EXPECT_NEAR(seconds_in(cmds[0]), 0.1, 1e-9);
  // The nonce counter is shared by the whole process, so its value depends on which tests ran
  // before and has to be taken from the frame itself.
  const std::string nonce = cmds[0].payload["nonce"];
  // Comparing text works because nlohmann::json keeps object keys sorted. The report has no album,
  // and the expected large_text is the title. The end is the start plus 240.
  EXPECT_EQ(to_compact_json(cmds[0].payload),
            R"({"args":{"activity":{"assets":{"large_image":"https://img.example/a.jpg","large_text":"Song",)"
            R"("small_image":"https://music.example/icons/icon-192.png","small_text":"Lumora"},)"
            R"("buttons":[{"label":"Open Lumora","url":"https://music.example"}],"details":"Song","instance":false,)"
            R"("state":"Artist","status_display_type":2,"timestamps":{"end":1700000242,"start":1700000002},"type":2},)"
            R"("pid":4321},"cmd":"SET_ACTIVITY","nonce":")" + nonce + "\"}");
  EXPECT_EQ(discord.connections(), 1);
  EXPECT_EQ(*opens, 1);
  EXPECT_EQ(discord.commands().size(), 1u);
}

TEST_F(WorkerTest, ASeekSendsAnUpdateAndPausingClearsExactlyOnce) {
  FakeDiscord discord(place.path(), 0);
  run_minute([](int k) {
    if (k >= 45) return report("Song", k + 100.0, 240.0, /*playing=*/false);
    // A seek of 99 s keeps the jittered starts inside one 3-second step.
    return report("Song", jittered(k) + (k >= 30 ? 99 : 0));
  });

  auto cmds = set_activity();
  ASSERT_EQ(cmds.size(), 3u);
  expect_spacing(cmds);
  EXPECT_NEAR(seconds_in(cmds[0]), 0.1, 1e-9);
  EXPECT_NEAR(seconds_in(cmds[1]), 30.1, 1e-9);
  // At k = 30 the jittered position is 29.9, and the seek makes it 128.9, cut to 128. The start
  // moves from around kWall0 to kWall0 - 98, which is many steps away.
  EXPECT_EQ(cmds[1].payload["args"]["activity"]["timestamps"]["start"], kWall0 + 30 - 128);
  // Reports 45 to 59 are all clears, but after the first one nothing is shown any more, so the
  // others equal the last state and are dropped.
  EXPECT_NEAR(seconds_in(cmds[2]), 45.1, 1e-9);
  EXPECT_EQ(to_compact_json(cmds[2].payload["args"]), R"({"pid":4321})") << "a clear carries no activity";
}

TEST_F(WorkerTest, ASongChangeEverySecondIsSentEveryFourSecondsNewestFirst) {
  FakeDiscord discord(place.path(), 0);
  run_minute([](int k) { return report("Song " + std::to_string(k), 0.0); });

  // At 0, 4, ..., 56 s; then, once the reports stop, the last one at 60 s.
  auto cmds = set_activity();
  ASSERT_EQ(cmds.size(), 16u);
  expect_spacing(cmds);
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    // Songs in between are overwritten while they wait: after Song 56 goes out, 57 and 58 give way
    // to 59.
    const int song = i < 15 ? static_cast<int>(4 * i) : 59;
    EXPECT_EQ(cmds[i].payload["args"]["activity"]["details"], "Song " + std::to_string(song));
  }
  // The last command went out at 56.1 s. Since waiting is what moves the clock, the worker must
  // ask for a wait that ends exactly when the 4 s are over; a longer one would show up here as a
  // later time.
  EXPECT_NEAR(seconds_in(cmds[15]), 60.1, 1e-9);
  EXPECT_EQ(*opens, 1) << "one connection serves them all";
}

TEST_F(WorkerTest, PausedForAMinuteOpensNothing) {
  FakeDiscord discord(place.path(), 0);
  run_minute([](int k) { return report("Song", k, 240.0, /*playing=*/false); });
  // With nothing shown yet, a clear changes nothing, so the worker must not even look for Discord.
  EXPECT_EQ(*opens, 0);
  EXPECT_EQ(discord.connections(), 0);
  EXPECT_TRUE(sent->empty());
}

TEST_F(WorkerTest, DiscordDownAtFirstIsRetriedEveryFifteenSecondsWithTheNewestReport) {
  std::optional<FakeDiscord> discord;
  // Discord starts 20 s into the minute.
  const time_point t0 = clock.now();
  auto inbox = std::make_shared<ScriptedInbox>(clock, t0 + 65s);
  for (int k = 0; k < 60; ++k) inbox->at(t0 + k * 1s + 100ms, presence_for(report("Song " + std::to_string(k), 0.0), kWall0 + k));
  // run() occupies the test's thread, so the fake has to be started from inside the inbox call,
  // the one place that regains control while the simulated time passes.
  auto worker = make_worker([&, inbox](std::chrono::milliseconds w) {
    if (!discord && clock.now() >= t0 + 20s) discord.emplace(place.path(), 0);
    return inbox->next(w);
  });
  worker->run();
  start = t0;

  // Attempts at 0.1 s and 15.1 s find nothing (ten endpoints each); 30.1 s connects.
  EXPECT_EQ(*opens, 21);
  auto cmds = set_activity();
  ASSERT_FALSE(cmds.empty());
  EXPECT_NEAR(seconds_in(cmds[0]), 30.1, 1e-9);
  // Each newer report replaces the pending one while there is no connection, so the songs from the
  // time Discord was down are not caught up on.
  EXPECT_EQ(cmds[0].payload["args"]["activity"]["details"], "Song 30");
}

TEST_F(WorkerTest, ErrorAnswerIsRetriedOnceWithoutStatusDisplayTypeAndThenCountsAsShown) {
  FakeDiscord discord(place.path(), 0);
  // The error repeats the command's nonce, which makes it the answer to that command and not an
  // unrelated event.
  discord.set_responder([](const nlohmann::json& cmd) {
    return FakeDiscord::Reply{testing::frame_bytes(
        op_frame, nlohmann::json{{"cmd", "SET_ACTIVITY"}, {"evt", "ERROR"}, {"data", {{"code", 4000}}},
                                 {"nonce", cmd["nonce"]}})};
  });
  auto worker = make_worker(nullptr);
  const auto song = presence_for(report("Song", 10), kWall0);
  worker->offer(song);
  worker->act();

  auto cmds = set_activity();
  // Both commands come from a single act() with the clock standing still, so the retry is not held
  // back by the 4 s spacing.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_TRUE(cmds[0].payload["args"]["activity"].contains("status_display_type"));
  EXPECT_FALSE(cmds[1].payload["args"]["activity"].contains("status_display_type"));
  EXPECT_NE(cmds[0].payload["nonce"], cmds[1].payload["nonce"]);
  EXPECT_EQ(worker->last_sent(), song) << "the retry's answer is not examined";

  // Ten seconds clear the 4 s spacing, so only the sameness rule can stop the repeated song.
  // Without the advance the test would pass for the wrong reason.
  clock.advance(10s);
  worker->offer(song);
  worker->act();
  EXPECT_EQ(set_activity().size(), 2u);
  EXPECT_FALSE(worker->has_pending());
}

TEST_F(WorkerTest, AnswerThatNeverCarriesTheNonceCountsAsSuccess) {
  FakeDiscord discord(place.path(), 0);
  discord.set_responder([](const nlohmann::json&) {
    std::string events;
    // None of these frames matches the command. The worker must neither take one for a refusal and
    // retry nor keep the song pending.
    for (int i = 0; i < 8; ++i) events += testing::frame_bytes(op_frame, nlohmann::json{{"evt", "X"}, {"nonce", nullptr}});
    return FakeDiscord::Reply{events};
  });
  auto worker = make_worker(nullptr);
  const auto song = presence_for(report("Song", 10), kWall0);
  worker->offer(song);
  worker->act();
  EXPECT_EQ(set_activity().size(), 1u);
  EXPECT_EQ(worker->last_sent(), song);
  EXPECT_FALSE(worker->has_pending());
}

TEST_F(WorkerTest, DiscordQuittingMidSongAndComingBackShowsThePendingSongThroughANewConnection) {
  std::optional<FakeDiscord> discord(std::in_place, place.path(), 0);
  auto worker = make_worker(nullptr);
  worker->offer(presence_for(report("Song 1", 0), kWall0));
  worker->act();
  ASSERT_EQ(discord->commands().size(), 1u);

  discord.reset();  // Discord quits
  // Past the 4 s spacing, so the next act() really writes to the dead connection instead of just
  // waiting.
  clock.advance(5s);
  const auto second = presence_for(report("Song 2", 0), kWall0 + 5);
  worker->offer(second);
  worker->act();  // the command fails: connection closed, song kept
  EXPECT_TRUE(worker->has_pending());
  // Discord drops the activity along with the connection, so nothing counts as shown. Keeping the
  // old value would suppress Song 1 if it were offered again.
  EXPECT_EQ(worker->last_sent(), std::nullopt);

  clock.advance(1s);
  discord.emplace(place.path(), 0);  // Discord is back
  clock.advance(4s);                 // 10 s after the first connection: too soon to reconnect
  worker->act();
  EXPECT_EQ(discord->connections(), 0);

  clock.advance(5s);  // 15 s after it
  // No new offer is made here: the song kept since the failed command must go out by itself.
  worker->act();
  EXPECT_EQ(discord->connections(), 1);
  // These are the commands of the second fake only, so Song 1 is not among them.
  auto cmds = discord->commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["args"]["activity"]["details"], "Song 2");
  EXPECT_EQ(worker->last_sent(), second);
}

TEST_F(WorkerTest, AnotherApplicationIdReconnectsButOnlyForAChangeWorthShowing) {
  FakeDiscord discord(place.path(), 0);
  auto worker = make_worker(nullptr);
  // Wall time and position are the same for each message, so only title and application id can
  // differ between them.
  auto with_app = [](std::string title, std::string app) {
    NowPlaying r = report(std::move(title), 0);
    r.app = std::move(app);
    return presence_for(r, kWall0);
  };
  worker->offer(with_app("Song", "1"));
  worker->act();

  clock.advance(5s);
  // The application id is not part of the sameness rule, so the offer is dropped before the id is
  // looked at and the connection to app 1 stays.
  worker->offer(with_app("Song", "2"));  // the same on Discord: dropped
  worker->act();
  EXPECT_FALSE(worker->has_pending());
  EXPECT_EQ(discord.connections(), 1);

  clock.advance(1s);
  worker->offer(with_app("Other", "2"));
  // The id belongs to the handshake, so it can't change on an open connection. At 6 s the old one
  // is closed, but a new one is allowed only at 15 s.
  worker->act();  // old connection closed, reconnecting must wait for the 15 s
  EXPECT_TRUE(worker->has_pending());
  // Back to the first song: the same as last shown, but that connection is
  // gone and Discord with it dropped the activity, so it must go out again.
  worker->offer(with_app("Song", "2"));
  worker->act();
  EXPECT_TRUE(worker->has_pending());
  // Brings the clock to 6 + 9 = 15 s after the first connection, just enough to reconnect.
  clock.advance(9s);
  worker->act();

  std::vector<std::string> handshakes;
  for (const auto& f : discord.received()) {
    if (f.opcode == op_handshake) handshakes.push_back(f.payload["client_id"]);
  }
  EXPECT_EQ(handshakes, (std::vector<std::string>{"1", "2"}));
  auto cmds = discord.commands();
  ASSERT_EQ(cmds.size(), 2u);
  // Other was replaced while it waited for the connection and must not appear.
  EXPECT_EQ(cmds[1]["args"]["activity"]["details"], "Song");
}

// ---- backlog: the real channel and run() on its own thread ----------------

// Lets the fake's server thread hold an answer until the test says so.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m and checked by the waits, so a signal given before the other side
  // starts waiting is not lost.
  bool entered = false, released = false;
  void enter_and_wait() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    // The limit keeps the server thread from hanging for good if the test fails before it calls
    // release().
    cv.wait_for(lock, 20s, [&] { return released; });
  }
  bool wait_entered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

// Here the worker runs on its own thread, so tests watch the fake Discord and not the unlocked
// log. Call stop_worker() before the fixture goes away: destroying a std::thread that is still
// joinable ends the program.
class WorkerBacklogTest : public WorkerTest {
 protected:
  void start_worker(std::chrono::milliseconds read_limit) {
    auto channel = PresenceChannel::make();
    sender = channel.sender;
    // The lambda shares ownership of the receiver, so it lives as long as the worker's inbox does.
    auto rx = std::make_shared<PresenceReceiver>(std::move(channel.receiver));
    worker = make_worker([rx](std::chrono::milliseconds w) { return rx->receive_newest(w); }, read_limit);
    thread = std::thread([this] { worker->run(); });
  }
  void send_song(int i) { sender->send(presence_for(report("Song " + std::to_string(i), 0), kWall0 + i)); }
  void stop_worker() {
    sender.reset();  // closes the channel: run() returns
    // Must come after the sender is gone; joining an open channel would wait for a run() that has
    // no reason to return.
    thread.join();
  }
  // Needs an activity in each command, so it is not for tests that expect a clear.
  static std::vector<std::string> titles(const FakeDiscord& d) {
    std::vector<std::string> out;
    for (const auto& c : d.commands()) out.push_back(c["args"]["activity"]["details"]);
    return out;
  }

  std::optional<PresenceSender> sender;
  std::unique_ptr<PresenceWorker> worker;
  std::thread thread;
};

TEST_F(WorkerBacklogTest, AfterASlowAnswerOnlyTheNewestQueuedReportIsSent) {
  FakeDiscord discord(place.path(), 0);
  Gate gate;
  std::atomic<int> n{0};
  discord.set_responder([&](const nlohmann::json& cmd) {
    // Holds only the first answer; later commands are answered at once. The counter is atomic
    // because the responder runs on the server thread.
    if (n++ == 0) gate.enter_and_wait();
    return FakeDiscord::Reply{testing::answer_for(cmd)};
  });
  start_worker(20s);
  send_song(0);
  // Makes sure Song 0 has left the channel. Queued any earlier, the newer songs could replace it
  // and it would not be sent at all.
  ASSERT_TRUE(gate.wait_entered());
  for (int i = 1; i <= 5; ++i) send_song(i);  // queued while the worker waits on Discord
  // Moves past the 4 s spacing while the worker is still blocked, so Song 5 can go out as soon as
  // the answer arrives.
  clock.advance(10s);
  gate.release();

  ASSERT_TRUE(testing::wait_until([&] { return discord.commands().size() >= 2; }));
  stop_worker();
  EXPECT_EQ(titles(discord), (std::vector<std::string>{"Song 0", "Song 5"}));
  EXPECT_TRUE(testing::wait_until([&] { return discord.client_hang_ups() == 1; }))
      << "the worker drops its connection when the channel closes";
  EXPECT_EQ(discord.commands().size(), 2u) << "and sends no clear";
}

TEST_F(WorkerBacklogTest, ASilentDiscordCostsOneReadLimitThenTheNewestIsSentOnANewConnection) {
  FakeDiscord discord(place.path(), 0);
  std::atomic<int> n{0};
  discord.set_responder([&](const nlohmann::json& cmd) {
    if (n++ == 0) return FakeDiscord::Reply{};  // never answers the first command
    return FakeDiscord::Reply{testing::answer_for(cmd)};
  });
  start_worker(1500ms);
  send_song(0);
  // Waits until Song 0 has reached Discord, so the songs sent next pile up behind a command that
  // gets no answer.
  ASSERT_TRUE(testing::wait_until([&] { return discord.commands().size() == 1; }));
  for (int i = 1; i <= 5; ++i) send_song(i);
  clock.advance(20s);  // past both the 4 s and the 15 s rules

  ASSERT_TRUE(testing::wait_until([&] { return discord.commands().size() >= 2; }, 10s)) << "the worker is wedged";
  stop_worker();
  EXPECT_EQ(titles(discord), (std::vector<std::string>{"Song 0", "Song 5"}));
  // The silent connection is given up and not used again, so the newest song needs a second one.
  EXPECT_EQ(discord.connections(), 2);
}

#ifndef _WIN32

TEST(StartPresenceWorker, ShowsTheSongOnTheDiscordOfTheRuntimeFolder) {
  testing::TempPlace place;
  FakeDiscord discord(place.path(), 0);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps an
  // unset variable apart from an empty one, so the right state can be restored.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", place.path().c_str(), 1);
  shell::testing::FakeApp app{shell::ShellSpec{}};
  const auto clock = clock_of(app);  // the system's
  auto sender = start_presence_worker(app, kOrigin, clock->now);
  // Restored before the first song is sent, so the folder must be read while start_presence_worker
  // runs and not when the worker first connects.
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(sender);

  // presence_for takes whole seconds, hence the division.
  sender->send(presence_for(report("Live", 3), clock->unix_millis() / 1000));
  ASSERT_TRUE(testing::wait_until([&] { return discord.commands().size() == 1; }));
  auto cmd = discord.commands()[0];
  EXPECT_EQ(cmd["args"]["pid"], current_process_id());
  EXPECT_EQ(cmd["args"]["activity"]["details"], "Live");
  EXPECT_EQ(cmd["args"]["activity"]["buttons"][0]["url"], kOrigin);

  // The program's end stops the worker although a sender remains: it hangs up
  // and its thread is joined at once.
  const auto t0 = std::chrono::steady_clock::now();
  app.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(testing::wait_until([&] { return discord.client_hang_ups() == 1; }));
  // Sending after the end must do no harm: the call returns and Discord sees no further command.
  sender->send(presence_for(report("After", 3), clock->unix_millis() / 1000));  // dropped
  EXPECT_EQ(discord.commands().size(), 1u);

  // A thread that cannot start fails the start.
  shell::testing::FakeApp refusing{shell::ShellSpec{}};
  refusing.fail_start_thread();
  EXPECT_FALSE(start_presence_worker(refusing, kOrigin, clock->now));
}

#endif

// A Discord that took the connection and then stopped reading (its pipe full,
// no answer coming) holds no part of the program's end: the stop ends the
// exchange in progress at once, not when its 5-second limit passes.
TEST(StartPresenceWorker, TheProgramsEndDoesNotWaitForADiscordThatStoppedReading) {
#ifdef _WIN32
  const std::string place = "\\\\.\\pipe\\";  // where the system transport looks
#else
  testing::TempPlace temp;
  const std::string place = temp.path();
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", place.c_str(), 1);
#endif
  testing::DeafDiscord discord(place, 0);
  shell::testing::FakeApp app{shell::ShellSpec{}};
  const auto clock = clock_of(app);
  auto sender = start_presence_worker(app, kOrigin, clock->now);
#ifndef _WIN32
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
#endif
  ASSERT_TRUE(sender);

  sender->send(presence_for(report("Stuck", 3), clock->unix_millis() / 1000));
  ASSERT_TRUE(testing::wait_until([&] { return discord.connections() == 1; }));
  std::this_thread::sleep_for(300ms);  // the handshake's write (or its answer) is waiting
  const auto t0 = std::chrono::steady_clock::now();
  app.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the end waited for Discord";
}

}  // namespace
}  // namespace lumora::discord
