// The updater on Windows (run under wine64): WinHTTP against a loopback
// server, and the installer launch with a real NSIS installer.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "../../src/common/update/minisign.hpp"
#include "../../src/common/update/updater_service.hpp"
#include "loopback_server.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shell::update;
using update_test::Answer;
using update_test::Bytes;
using update_test::LoopbackServer;

// Fixtures were made on the build machine; wine sees its root as drive Z:.
fs::path fixture(const std::string& name) { return fs::path("Z:" LUMORA_UPDATE_FIXTURES) / name; }

// Encodes the whole file, comment lines included, because both the public key and the signatures
// are handed to the updater in this form.
std::string fixture_base64(const std::string& name) {
  auto b = update_test::read_file(fixture(name));
  return base64_encode(b.data(), b.size());
}

std::string pubkey() { return fixture_base64("key.pub"); }

TEST(WinHttp, FetchesFromLoopback) {
  LoopbackServer server;
  server.route("/feed.json", {200, R"({"version":"1.6.0"})", {}, -1});
  shell::http::Options options;
  options.user_agent = "Lumora-Updater/test";
  // Far shorter than the 30 seconds each request below is given, so the stall test can tell which
  // of the two limits ended the transfer.
  options.stall_timeout = std::chrono::seconds(2);
  auto client = shell::http::make_client(options);
  ASSERT_TRUE(client) << client.error().message;
  auto ok = (*client)->get({server.origin() + "/feed.json", {{"Accept", "application/json"}}, 1 << 20, std::chrono::seconds(30)});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"version":"1.6.0"})");
  auto seen = server.seen();
  // Exactly one request must have arrived. The recorded headers are looked up by lower-case name,
  // although Accept was sent with a capital.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "Lumora-Updater/test");

  // An HTTP error status still counts as a completed request: the result holds a response, and the
  // caller has to look at the status itself.
  auto missing = (*client)->get({server.origin() + "/nothing", {}, 1 << 20, std::chrono::seconds(30)});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A body larger than allowed, and a server that goes silent, are errors.
  server.route("/big", {200, std::string(5000, 'x'), {}, -1});
  // The body has 5000 bytes and the request allows 4000, so the call must fail rather than return
  // a shortened body.
  EXPECT_FALSE((*client)->get({server.origin() + "/big", {}, 4000, std::chrono::seconds(30)}));
  server.route("/stall", {200, std::string(5000, 'x'), {}, 100});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*client)->get({server.origin() + "/stall", {}, 1 << 20, std::chrono::seconds(30)}));
  // Twenty seconds lies between the 2 second stall timeout and the 30 second request limit, so
  // passing shows that the stall timeout did the work.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

// A transfer run on a thread of its own, so that a client that never lets go
// fails the case instead of holding it: the server's end releases it, so the
// server is declared after the Running (and ends first).
struct Running {
  std::optional<shell::Result<shell::http::Response>> got;
  std::chrono::steady_clock::duration took{};
  std::mutex mutex;
  std::condition_variable done;
  std::thread thread;

  Running(shell::http::Client& client, shell::http::Request request) {
    thread = std::thread([this, &client, request] {
      const auto t0 = std::chrono::steady_clock::now();
      auto result = client.get(request);
      std::lock_guard lock(mutex);
      took = std::chrono::steady_clock::now() - t0;
      got.emplace(std::move(result));
      done.notify_all();
    });
  }
  ~Running() { thread.join(); }
  bool finished_within(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, limit, [this] { return got.has_value(); });
  }
};

// The servers that hold a client: one that trickles its body, one that
// trickles its headers (each byte well within the stall time), and one that
// takes the request and says nothing.
enum class Slow { body, headers, silent };

void serve_slowly(LoopbackServer& server, Slow how) {
  switch (how) {
    case Slow::body: server.trickle("/slow", 1 << 20, std::chrono::milliseconds(50)); break;
    case Slow::headers: server.trickle_headers("/slow", std::chrono::milliseconds(50)); break;
    case Slow::silent: server.silent("/slow"); break;
  }
}

// The client's time limits hold whatever the server does: the whole
// transfer's deadline, and the headers' (the time to connect and one stall's
// time more), which a server trickling its headers never trips byte by byte.
TEST(WinHttp, TheClientEndsATransferAtItsTimeLimits) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    Slow how;
    seconds connect, stall, deadline, expected;
    const char* says;
  };
  const Case cases[] = {
      {"body, deadline", Slow::body, seconds(20), seconds(20), seconds(2), seconds(2), "within 2 s"},
      {"headers, deadline", Slow::headers, seconds(20), seconds(20), seconds(2), seconds(2), "within 2 s"},
      {"headers, header time", Slow::headers, seconds(1), seconds(2), seconds(60), seconds(3), "headers within 3 s"},
      {"silent, deadline", Slow::silent, seconds(20), seconds(20), seconds(2), seconds(2), "within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::http::Options options;
    options.user_agent = "Lumora-Updater/test";
    options.connect_timeout = c.connect;
    options.stall_timeout = c.stall;
    auto client = shell::http::make_client(options);
    ASSERT_TRUE(client) << client.error().message;
    std::optional<Running> run;
    LoopbackServer server;
    serve_slowly(server, c.how);
    run.emplace(**client, shell::http::Request{server.origin() + "/slow", {}, 1 << 21, c.deadline});
    ASSERT_TRUE(run->finished_within(c.expected + seconds(5))) << "still held";
    ASSERT_FALSE(*run->got);
    EXPECT_NE(run->got->error().message.find(c.says), std::string::npos) << run->got->error().message;
    EXPECT_GE(run->took, c.expected - std::chrono::milliseconds(100));
    EXPECT_LT(run->took, c.expected + seconds(2));
  }
}

// The app's stop ends a transfer in progress within a fraction of a second,
// whether the server trickles its body or its headers or says nothing (far
// from every time limit); later transfers fail at once.
TEST(WinHttp, StopEndsATransferInProgress) {
  for (Slow how : {Slow::body, Slow::headers, Slow::silent}) {
    SCOPED_TRACE(static_cast<int>(how));
    shell::StopSignal stop;
    shell::http::Options options;
    options.user_agent = "Lumora-Updater/test";
    options.stall_timeout = std::chrono::seconds(60);
    options.stop = &stop;
    auto client = shell::http::make_client(options);
    ASSERT_TRUE(client) << client.error().message;
    std::optional<Running> run;
    LoopbackServer server;
    serve_slowly(server, how);
    run.emplace(**client, shell::http::Request{server.origin() + "/slow", {}, 1 << 21, std::chrono::seconds(600)});
    const auto in_flight = [&] { return how == Slow::body ? server.trickled() >= 3 : server.count("/slow") == 1; };
    for (int i = 0; i < 500 && !in_flight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(in_flight());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_TRUE(run->finished_within(std::chrono::seconds(10))) << "still held";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    ASSERT_FALSE(*run->got);
    EXPECT_NE(run->got->error().message.find("stopped"), std::string::npos) << run->got->error().message;
    run.reset();
    const auto requests = server.seen().size();
    EXPECT_FALSE((*client)->get({server.origin() + "/slow", {}, 1 << 21, std::chrono::seconds(600)}));
    EXPECT_EQ(server.seen().size(), requests);
  }
}

// From plain http (loopback) no redirect is followed: the answer is the
// redirect itself, and its target is never asked.
TEST(WinHttp, APlainHttpRedirectIsTheAnswer) {
  LoopbackServer server;
  server.route("/moved", {302, "", {{"Location", server.origin() + "/target"}}, -1});
  server.route("/target", {200, "reached", {}, -1});
  shell::http::Options options;
  options.user_agent = "Lumora-Updater/test";
  auto client = shell::http::make_client(options);
  ASSERT_TRUE(client) << client.error().message;
  auto got = (*client)->get({server.origin() + "/moved", {}, 1 << 20, std::chrono::seconds(10)});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(server.count("/target"), 0u);
}

// A stated length above the limit ends the transfer before its body, however
// slowly the body would come (it used to be read until the deadline).
TEST(WinHttp, AStatedLengthOverTheLimitEndsTheTransferAtOnce) {
  LoopbackServer server;
  server.trickle("/setup.exe", std::size_t(1) << 30, std::chrono::milliseconds(50));
  shell::http::Options options;
  options.user_agent = "Lumora-Updater/test";
  auto client = shell::http::make_client(options);
  ASSERT_TRUE(client) << client.error().message;
  shell::http::Request request{server.origin() + "/setup.exe", {}, max_package_size, std::chrono::seconds(10)};
  request.binary = true;
  const auto t0 = std::chrono::steady_clock::now();
  auto got = (*client)->get(request);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("larger than allowed"), std::string::npos) << got.error().message;
}

// Serves one fixture package with its feed and builds an updater pointed at them. Members are
// destroyed in reverse order, so the updater goes before the server it talks to. The exit callback
// captures this, so a Launch must stay where it was constructed.
struct Launch {
  LoopbackServer server;
  int exits = 0;
  std::unique_ptr<shell::Updater> updater;

  explicit Launch(const std::string& package) {
    const Bytes bytes = update_test::read_file(fixture(package));
    server.route("/" + package, {200, update_test::text_of(bytes), {}, -1});
    // The signature is the base64 of the whole .minisig file, which can stand inside a JSON string
    // without escaping.
    server.route("/latest.json", {200, R"({"version":"1.6.0","platforms":{"windows-x86_64":{"url":")" + server.origin() +
                                              "/" + package + R"(","signature":")" + fixture_base64(package + ".minisig") +
                                              R"("}}})",
                                  {}, -1});
    // Exiting is replaced by a counter, so the test process survives an install and can check
    // whether an exit was asked for.
    auto host = platform_host("1.5.3", {"--minimized"}, [this] { ++exits; });
    host.product = "com.lumora.desktop";  // as the signatures' comments name it
    auto built = make_updater_service(host)->build({{server.origin() + "/latest.json"}, pubkey(), "quiet"});
    // The ASSERT macros return from the function and cannot be used in a constructor. A failed
    // build therefore leaves updater null, and each test asserts on it before use.
    EXPECT_TRUE(built) << built.error().message;
    if (built) updater = std::move(*built);
  }
};

// The folders earlier updates left in the temporary folder go at the next
// start; other things named alike stay.
TEST(Install, EarlierUpdateFoldersAreRemovedAtStart) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  const fs::path base(temp);
  // The names to be removed end in exactly eight hex digits. The others miss that by one thing
  // each: letters that are not hex, a ninth digit, or no dash and digits at all.
  const fs::path ours[] = {base / "lumora-update-0badf00d", base / "lumora-update-12345678"};
  const fs::path others[] = {base / "lumora-update-notes", base / "lumora-update-123456789", base / "lumora-updater"};
  // The name fits the pattern, but it is a file, so only the check for a folder can spare it.
  const fs::path file_alike = base / "lumora-update-87654321";
  for (const auto& dir : ours) {
    fs::create_directories(dir);
    // A file inside makes sure that folders with content are removed too, not just empty ones.
    update_test::write_file(dir / "lumora-setup.exe", update_test::fake_pe());
  }
  for (const auto& dir : others) {
    fs::create_directories(dir);
    update_test::write_file(dir / "keep.txt", update_test::bytes_of("not an update's"));
  }
  update_test::write_file(file_alike, update_test::bytes_of("a file, not a folder"));
  remove_earlier_update_folders();
  for (const auto& dir : ours) EXPECT_FALSE(fs::exists(dir)) << dir;
  for (const auto& dir : others) EXPECT_TRUE(fs::exists(dir / "keep.txt")) << dir;
  EXPECT_TRUE(fs::exists(file_alike));
  for (const auto& dir : others) fs::remove_all(dir);
  fs::remove(file_alike);
}

TEST(Install, StartsTheNsisInstallerWithTheOldArguments) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  const fs::path record = fs::path(temp) / ("lumora-record-" + std::to_string(GetCurrentProcessId()) + ".txt");
  // A record left by an earlier process with the same id would satisfy the wait below before the
  // installer had run.
  fs::remove(record);
  // Must be set before install, because the installer inherits the environment of this process and
  // learns from it where to write its record.
  SetEnvironmentVariableW(L"LUMORA_TEST_RECORD", record.wstring().c_str());

  Launch l("record-args.exe");
  ASSERT_TRUE(l.updater);
  auto found = l.updater->check();
  // Two layers are checked: the outer result says whether the check worked, the inner value
  // whether an update was offered.
  ASSERT_TRUE(found && *found) << (found ? "nothing offered" : found.error().message);
  auto bytes = l.updater->download(**found);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto done = l.updater->install(**found, *bytes);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(l.exits, 1);

  std::string line;
  // The installer is a process of its own and may finish after install returns, so poll for up to
  // 30 seconds. A record that exists but is still empty keeps the loop going.
  for (int i = 0; i < 300 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists(record)) line = update_test::text_of(update_test::read_file(record));
  }
  ASSERT_FALSE(line.empty()) << "the installer did not run";
  // "C:\...\lumora-update-XXXXXXXX\lumora-setup.exe" /S /UPDATE /ARGS --minimized
  EXPECT_NE(line.find("lumora-update-"), std::string::npos) << line;
  EXPECT_NE(line.find("lumora-setup.exe"), std::string::npos) << line;
  const auto at = line.find(" /S /UPDATE /ARGS --minimized");
  ASSERT_NE(at, std::string::npos) << line;
  // Comparing everything from the match to the end shows that nothing follows the old arguments.
  // The --minimized comes from the list Launch gives to platform_host.
  EXPECT_EQ(line.substr(at), " /S /UPDATE /ARGS --minimized") << line;
  fs::remove(record);
}

// Check and download succeed because the signature matches the file; only install looks at what
// the package is. It must then fail without asking the app to exit.
TEST(Install, APackageThatIsNoInstallerFailsCleanly) {
  Launch l("not-an-installer.txt");
  ASSERT_TRUE(l.updater);
  auto found = l.updater->check();
  ASSERT_TRUE(found && *found);
  auto bytes = l.updater->download(**found);
  ASSERT_TRUE(bytes) << bytes.error().message;  // signed, so it downloads
  auto done = l.updater->install(**found, *bytes);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("neither an installer"), std::string::npos) << done.error().message;
  EXPECT_EQ(l.exits, 0);
}

TEST(Install, TheInstallerKindRecordBesideTheProgram) {
  wchar_t self[MAX_PATH + 1];
  GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  // The record is looked for beside the running program, which here is the test executable itself.
  const fs::path record = fs::path(self).parent_path() / "install-kind";
  // Surrounding white space is ignored, but case is not: "  msi" with a line end is msi, while
  // NSIS in capitals is unknown, like any other word or an empty file.
  const std::pair<const char*, const char*> cases[] = {
      {"nsis\n", "nsis"}, {"msi", "msi"}, {"  msi\r\n", "msi"}, {"NSIS", "unknown"}, {"wix", "unknown"}, {"", "unknown"}};
  for (auto [content, kind] : cases) {
    update_test::write_file(record, update_test::bytes_of(content));
    EXPECT_EQ(platform_host("1.5.3", {}, nullptr).installer_kind, kind) << content;
  }
  fs::remove(record);
  // With the record gone, a missing file must give the same answer as an unreadable kind.
  EXPECT_EQ(platform_host("1.5.3", {}, nullptr).installer_kind, "unknown");
  EXPECT_EQ(platform_host("1.5.3", {}, nullptr).target, "windows");
}

}  // namespace
