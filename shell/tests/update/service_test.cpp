// The updater service with its real parts: the HTTP client against a feed server on
// loopback, packages signed with the minisign command-line tool.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../../src/common/update/minisign.hpp"
#include "../../src/common/update/updater_service.hpp"
#include "loopback_server.hpp"
#include "support.hpp"

// Drives the updater through check, download and install against a host whose launch and exit
// callbacks only record what they are asked to do. One fixture makes keys, a package and its
// signatures once for its suite, while each test gets its own loopback server and recorder. A test
// routes a feed and a package, builds an updater through the service and then calls check,
// download and install in that order, or hands over an update record it filled in itself. A second
// fixture runs an openssl server as a child process for certificates and redirects. The commands
// minisign, openssl, node and sh must be on the PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace shell::update;
using update_test::Answer;
using update_test::Bytes;
using update_test::LoopbackServer;

// The assertion returns from this function only, so a failed command marks the test as failed
// while the caller carries on. The command's output is thrown away, which is why the failure
// message carries the whole command line.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Encodes the whole file, comment lines included. A key or signature file already holds base64
// lines, so the result is base64 within base64, and readers have to decode twice.
std::string file_base64(const fs::path& p) {
  auto b = update_test::read_file(p);
  return base64_encode(b.data(), b.size());
}

struct KeyPair {
  fs::path secret;
  std::string pubkey;  // base64 of the public-key file, as the settings hold it
};

// A throwaway key pair made by the minisign tool itself (no password).
KeyPair make_keys(const fs::path& dir, const std::string& name) {
  const auto pub = dir / (name + ".pub"), sec = dir / (name + ".key");
  // The -f switch lets a repeated name overwrite the earlier pair instead of failing.
  run("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "'");
  // The secret half stays a path because the signing command reads it from disk, while the public
  // half is handed over as text in the updater settings.
  return {sec, file_base64(pub)};
}

const std::string product = "com.lumora.desktop";

// The trusted comment the release tool writes for `file` at `version`.
std::string binding(const std::string& version, const std::string& file) {
  // binding("1.6.0", "setup.exe") gives "version:1.6.0 file:setup.exe product:com.lumora.desktop".
  // The order and the single spaces matter: TheSignedCommentBindsThePackage expects other layouts
  // to be refused.
  return "version:" + version + " file:" + file + " product:" + product;
}

// Signs a file; legacy signs the bytes themselves, otherwise their BLAKE2b-512
// hash. The comment binds it to version 1.6.0 under its own name unless given.
std::string sign(const KeyPair& key, const fs::path& file, bool legacy, std::optional<std::string> comment = {}) {
  const auto sig = fs::path(file.string() + ".minisig");
  // The same file is signed more than once and always to this path. Removing the old signature
  // first means a failed signing cannot hand back an earlier one.
  fs::remove(sig);
  // Only a missing comment gets the default. An empty string counts as given and is signed as an
  // empty comment.
  if (!comment) comment = binding("1.6.0", file.filename().string());
  // The paths and the comment go through the shell inside single quotes, so none of them may
  // contain a single quote.
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key.secret.string() + "' -m '" + file.string() +
      "' -t '" + *comment + "' -x '" + sig.string() + "'");
  // The signature is returned as text, so the next signing may overwrite the file without
  // affecting it.
  return file_base64(sig);
}

// The signature file's four lines, decoded from the feed's base64.
std::vector<std::string> sig_lines(const std::string& b64) {
  auto text = update_test::text_of(*base64_decode(b64));
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}
std::string sig_from_lines(const std::vector<std::string>& lines) {
  std::string text;
  // getline removed the line ends, so each line gets its own back, the last one included.
  for (const auto& l : lines) text += l + "\n";
  return base64_encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
// Flips one bit of the bytes that a base64 line of the signature file holds.
std::string flip_in_line(const std::string& sig, std::size_t line, std::size_t byte) {
  auto lines = sig_lines(sig);
  auto raw = *base64_decode(lines[line]);
  raw[byte] ^= 0x01;
  // Encoding the changed bytes again keeps the line well formed, so the refusal has to come from
  // the content and not from broken base64.
  lines[line] = base64_encode(raw.data(), raw.size());
  return sig_from_lines(lines);
}

// Shared between a test and the callbacks of its host. An accepted launch adds one entry to both
// lists, so the same index in each belongs to the same launch.
struct Recorder {
  std::vector<Installer> launched;
  std::vector<std::vector<std::string>> args;
  int exits = 0;
  bool refuse = false;
};

// The callbacks hold the recorder by shared pointer. A test may therefore put a new recorder in
// its own variable, and a host made earlier keeps writing to the old one.
Host test_host(std::shared_ptr<Recorder> rec, std::string target = "windows", std::string kind = "unknown") {
  Host host;
  host.current_version = "1.5.3";
  host.args = {"--minimized"};
  host.target = std::move(target);
  host.installer_kind = std::move(kind);
  host.product = product;
  host.http.connect_timeout = std::chrono::seconds(3);
  // Kept short so that the tests with a silent server end after seconds.
  // StopEndsATransferInProgress raises it, because there a stall must not be what ends the
  // transfer.
  host.http.stall_timeout = std::chrono::seconds(2);
  host.launch = [rec](const Installer& i, const std::vector<std::string>& args) -> shell::Status {
    // Checked before anything is recorded, so a refused launch leaves both lists as they were.
    if (rec->refuse) return shell::fail("refused");
    rec->launched.push_back(i);
    rec->args.push_back(args);
    return {};
  };
  // Counts instead of exiting, so the test process lives on after a successful install and can
  // look at the result.
  host.exit_program = [rec] { ++rec->exits; };
  return host;
}

// Making keys and signing start child processes, so their results are static and made once for the
// suite. The server, the service and the recorder are plain members, which GoogleTest creates anew
// for each test.
class UpdaterService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(update_test::temp_dir("updater"));
    keys_ = new KeyPair(make_keys(*dir_, "publisher"));
    other_ = new KeyPair(make_keys(*dir_, "other"));
    // Below the legacy form's limit, so that both forms can sign it.
    package_ = new Bytes(update_test::fake_pe(60 * 1024));
    (*package_)[5000] = 0x17;
    // The changed byte is set before the file is written and signed, so the file, the signatures
    // and the bytes served from memory all agree.
    update_test::write_file(*dir_ / "setup.exe", *package_);
    prehashed_ = new std::string(sign(*keys_, *dir_ / "setup.exe", false));
    legacy_ = new std::string(sign(*keys_, *dir_ / "setup.exe", true));
    // Correct in content and comment but made with the second key, so the key is the only thing
    // wrong with it.
    by_other_ = new std::string(sign(*other_, *dir_ / "setup.exe", false));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete keys_;
    delete other_;
    delete package_;
    delete prehashed_;
    delete legacy_;
    delete by_other_;
  }

  // Builds an updater with the suite's public key, from the test server's /latest.json unless
  // endpoints are given. A failed build is recorded as a test failure and yields null.
  std::unique_ptr<shell::Updater> updater(Host host, std::vector<std::string> endpoints = {}) {
    if (endpoints.empty()) endpoints = {server.origin() + "/latest.json"};
    // The service is kept in the fixture so that it outlives the updater returned. Every call
    // replaces it, so a test that needs one service across several updaters, as
    // ARefusedPackageIsNotFetchedAgain does, must build from it directly.
    service = make_updater_service(std::move(host));
    auto built = service->build({endpoints, keys_->pubkey, "quiet"});
    EXPECT_TRUE(built) << built.error().message;
    return built ? std::move(*built) : nullptr;
  }

  // The last field says where the answer breaks off. The tests pass -1 for a whole answer, 1000
  // for one that falls silent partway and 0 for one that never comes.
  void serve_feed(const std::string& json) { server.route("/latest.json", {200, json, {}, -1}); }
  // The arguments are pasted into the JSON as they are, so they must need no escaping. Base64 text
  // and plain versions qualify. The feed lists a single platform key, windows-x86_64.
  std::string feed_with(const std::string& version, const std::string& sig, const std::string& path = "/setup.exe") {
    return R"({"version":")" + version + R"(","pub_date":"2025-03-01T12:00:00Z","platforms":{"windows-x86_64":{"url":")" +
           server.origin() + path + R"(","signature":")" + sig + R"("}}})";
  }

  static fs::path* dir_;
  static KeyPair *keys_, *other_;
  static Bytes* package_;
  static std::string *prehashed_, *legacy_, *by_other_;
  // A new server for each test, so its request log and counts start empty.
  LoopbackServer server;
  std::unique_ptr<shell::UpdaterService> service;
  // Tests that loop over cases assign a new recorder per round, so that a count of one launch
  // means one in that round.
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};
// Static members declared in the class still need one definition outside it. The pointers are null
// until SetUpTestSuite fills them.
fs::path* UpdaterService::dir_;
KeyPair *UpdaterService::keys_, *UpdaterService::other_;
Bytes* UpdaterService::package_;
std::string *UpdaterService::prehashed_, *UpdaterService::legacy_, *UpdaterService::by_other_;

TEST_F(UpdaterService, ChecksDownloadsAndInstallsBothSignatureForms) {
  for (const std::string* sig : {prehashed_, legacy_}) {
    rec = std::make_shared<Recorder>();
    server.route("/setup.exe", {200, update_test::text_of(*package_), {}, -1});
    serve_feed(feed_with("1.6.0", *sig));
    auto up = updater(test_host(rec));
    auto found = up->check();
    // The result has two layers: the outer one is false on an error, the inner one is empty when
    // there is no update. Both have to be checked before the record is read.
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "1.6.0");
    EXPECT_EQ((*found)->current_version, "1.5.3");
    // The host says only "windows". The record carries the full platform key, with the
    // architecture added.
    EXPECT_EQ((*found)->target, "windows-x86_64");
    EXPECT_EQ((*found)->pub_date, "2025-03-01T12:00:00Z");
    EXPECT_EQ((*found)->raw_json["version"], "1.6.0");
    auto bytes = up->download(**found);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, *package_);
    // Install takes the record as well as the bytes, because it verifies the package against the
    // signature again and does not rely on the download having done so.
    ASSERT_TRUE(up->install(**found, *bytes));
    ASSERT_EQ(rec->launched.size(), 1u);
    EXPECT_EQ(rec->launched[0].kind, PackageKind::nsis);
    EXPECT_EQ(rec->launched[0].bytes, *package_);
    EXPECT_EQ(rec->args[0], std::vector<std::string>{"--minimized"});
    EXPECT_EQ(rec->exits, 1);
  }
  // What the server was asked: the feed as JSON, the package as bytes, by the updater.
  auto seen = server.seen();
  // Each round asks for the feed and then the package, so entries 0 and 1 are the two requests of
  // the first round.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/latest.json");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[1].path, "/setup.exe");
  EXPECT_EQ(seen[1].headers["accept"], "application/octet-stream");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. Whatever follows the version in the header is left open.
  EXPECT_EQ(seen[0].headers["user-agent"].rfind("Lumora-Updater/1.5.3", 0), 0u) << seen[0].headers["user-agent"];
}

TEST_F(UpdaterService, FeedOutcomes) {
  const std::string pkg = server.origin() + "/setup.exe";
  // The rows are filled by position. The outcome comes after the target, so every row has to spell
  // out the target even where it equals the default.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string kind;              // installer kind of the running copy
    std::string target = "windows";
    enum { offer, nothing, error } outcome;
    std::string url = "";          // the package chosen
  };
  // The query suffix tells which entry was chosen, although all the addresses share one path. The
  // one-letter signatures are enough here because check does not verify them; that happens on
  // download.
  const std::string plain = R"({"url":")" + pkg + R"(?plain","signature":"p"})";
  // Holds a specific and a general entry. An NSIS copy takes "?nsis", while an MSI copy finds no
  // windows-x86_64-msi entry and falls back to "?plain".
  const std::string both = R"({"version":"1.6.0","platforms":{"windows-x86_64":)" + plain +
                           R"(,"windows-x86_64-nsis":{"url":")" + pkg + R"(?nsis","signature":"n"}}})";
  // Versions compare by semantic versioning: 1.5.3-rc.1 comes before the running 1.5.3 and is no
  // update, while 1.5.4-rc.1 comes after it and is offered. "1.6" lacks its third number and 30
  // February does not exist, so both make the whole feed an error. The top-level case gives its
  // version under "name".
  const Case cases[] = {
      {"204", 204, "", "unknown", "windows", Case::nothing},
      {"204 with a body is still no update", 204, "{", "unknown", "windows", Case::nothing},
      {"the same version", 200, R"({"version":"1.5.3","platforms":{"windows-x86_64":)" + plain + "}}", "unknown", "windows", Case::nothing},
      {"an older version", 200, R"({"version":"1.5.2","platforms":{"windows-x86_64":)" + plain + "}}", "unknown", "windows", Case::nothing},
      {"a pre-release of the running version", 200, R"({"version":"1.5.3-rc.1","url":")" + pkg + R"(","signature":"s"})", "unknown", "windows", Case::nothing},
      {"a pre-release of the next version", 200, R"({"version":"1.5.4-rc.1","url":")" + pkg + R"(","signature":"s"})", "unknown", "windows", Case::offer, pkg},
      {"only windows-x86_64, NSIS copy", 200, R"({"version":"1.6.0","platforms":{"windows-x86_64":)" + plain + "}}", "nsis", "windows", Case::offer, pkg + "?plain"},
      {"only windows-x86_64, MSI copy", 200, R"({"version":"1.6.0","platforms":{"windows-x86_64":)" + plain + "}}", "msi", "windows", Case::offer, pkg + "?plain"},
      {"nsis and plain, NSIS copy", 200, both, "nsis", "windows", Case::offer, pkg + "?nsis"},
      {"nsis and plain, MSI copy", 200, both, "msi", "windows", Case::offer, pkg + "?plain"},
      {"nsis and plain, unknown copy", 200, both, "unknown", "windows", Case::offer, pkg + "?plain"},
      {"top-level url and signature", 200, R"({"name":"1.6.0","url":")" + pkg + R"(?top","signature":"t"})", "unknown", "windows", Case::offer, pkg + "?top"},
      {"a Windows-only feed on Linux", 200, both, "unknown", "linux", Case::error},
      {"a feed with a Linux package on Linux", 200, R"({"version":"1.6.0","platforms":{"linux-x86_64":)" + plain + "}}", "unknown", "linux", Case::offer, pkg + "?plain"},
      {"no entry for this platform", 200, R"({"version":"1.6.0","platforms":{"darwin-aarch64":)" + plain + "}}", "nsis", "windows", Case::error},
      {"201 is a feed too", 201, R"({"version":"1.6.0","url":")" + pkg + R"(","signature":"s"})", "unknown", "windows", Case::offer, pkg},
      {"404", 404, "no", "unknown", "windows", Case::error},
      {"500", 500, "oops", "unknown", "windows", Case::error},
      {"302 without a place to go", 302, "", "unknown", "windows", Case::error},
      {"not JSON", 200, "<html>", "unknown", "windows", Case::error},
      {"a bad version", 200, R"({"version":"1.6","url":")" + pkg + R"(","signature":"s"})", "unknown", "windows", Case::error},
      {"a bad date", 200, R"({"version":"1.6.0","pub_date":"2025-02-30T00:00:00Z","url":")" + pkg + R"(","signature":"s"})", "unknown", "windows", Case::error},
      {"a platform entry without a signature", 200, R"({"version":"1.6.0","platforms":{"windows-x86_64":{"url":")" + pkg + R"("}}})", "unknown", "windows", Case::error},
  };
  for (const auto& c : cases) {
    server.route("/latest.json", {c.status, c.body, {}, -1});
    // The target and the installer kind are part of the host, so each case needs an updater of its
    // own.
    auto up = updater(test_host(rec, c.target, c.kind));
    auto found = up->check();
    switch (c.outcome) {
      // No update is a success with an empty value, which keeps it apart from a feed that could
      // not be used.
      case Case::nothing:
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        EXPECT_FALSE(*found) << c.name;
        break;
      case Case::error:
        EXPECT_FALSE(found) << c.name;
        break;
      case Case::offer:
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        ASSERT_TRUE(*found) << c.name;
        EXPECT_EQ((*found)->download_url, c.url) << c.name;
        break;
    }
  }
}

TEST_F(UpdaterService, EndpointsInOrderWithTemplateVariables) {
  serve_feed(feed_with("1.6.0", *prehashed_));
  // This path is what the second endpoint must expand to: target windows, arch x86_64, current
  // version 1.5.3 and bundle type nsis.
  server.route("/feed/windows/x86_64/1.5.3/nsis", {200, feed_with("1.7.0", *prehashed_), {}, -1});
  // The first endpoint fails; the second is expanded and answers.
  auto up = updater(test_host(rec, "windows", "nsis"),
                    {server.origin() + "/missing.json", server.origin() + "/feed/{{target}}/%7B%7Barch%7D%7D/"
                                                                          "{{current_version}}/{{bundle_type}}"});
  auto found = up->check();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  // Only the expanded path serves 1.7.0. The feed at /latest.json says 1.6.0 and is not among the
  // endpoints.
  EXPECT_EQ((*found)->version, "1.7.0");
  // The failing endpoint was really tried, and just once, before the updater moved on.
  EXPECT_EQ(server.count("/missing.json"), 1u);
}

// The feed and the package come over https; plain http only from this machine
// (the demo service, the tests), judged on the parsed address.
TEST_F(UpdaterService, OnlyHttpsOrPlainHttpOnThisMachine) {
  const std::pair<const char*, bool> addresses[] = {
      {"https://music.example/downloads/latest.json", true},
      {"HTTPS://music.example/downloads/latest.json", true},
      {"http://music.example/downloads/latest.json", false},
      {"HTTP://music.example/downloads/latest.json", false},
      {"http://localhost:8787/latest.json", true},
      {"http://LocalHost:8787/latest.json", true},
      {"http://127.0.0.1:8787/latest.json", true},
      {"http://127.45.6.200/latest.json", true},
      {"http://[::1]:8787/latest.json", true},
      {"http://127.0.0.1.music.example/latest.json", false},
      {"http://localhost.music.example/latest.json", false},
      {"http://128.0.0.1/latest.json", false},
      {"http://127.0.0.256/latest.json", false},
      {"http://127.1/latest.json", false},
      {"http://[::2]/latest.json", false},
      {"http://10.0.0.1/latest.json", false},
  };
  auto svc = make_updater_service(test_host(rec));
  for (auto [address, allowed] : addresses) {
    // Build alone gives the verdict on the address, so none of these hosts has to exist or answer.
    auto built = svc->build({{address}, keys_->pubkey, "quiet"});
    EXPECT_EQ(built.has_value(), allowed) << address;
  }
  // A loopback feed announcing a package over plain http elsewhere: never fetched.
  for (const std::string package : {"http://music.example/setup.exe", "HTTP://10.0.0.1/setup.exe"}) {
    // Written by hand because feed_with puts the test server's own origin in front of every
    // package path.
    serve_feed(R"({"version":"1.6.0","url":")" + package + R"(","signature":")" + *prehashed_ + R"("})");
    auto up = updater(test_host(rec));
    auto found = up->check();
    // The check succeeds, since the feed itself came from loopback. The package address is judged
    // only when the download is asked for.
    ASSERT_TRUE(found && *found);
    auto bytes = up->download(**found);
    ASSERT_FALSE(bytes) << package;
    // Pins the reason. Without it, an unreachable host would also make the download fail and the
    // test would pass for the wrong cause.
    EXPECT_NE(bytes.error().message.find("not an https address"), std::string::npos) << bytes.error().message;
  }
}

// From plain http (loopback only) no redirect is followed, as on Windows: a
// look-alike of this machine that the address rule does not take (0.0.0.0,
// 127.0.0.1 as one number, which an HTTP stack may read as 127.0.0.1) is never
// asked, nor is another loopback address. The answer is the redirect itself.
TEST_F(UpdaterService, APlainHttpAnswerIsNeverRedirected) {
  LoopbackServer target;
  target.route("/plain.txt", {200, "reached", {}, -1});
  const std::string port = std::to_string(target.port());
  const std::string places[] = {"http://0.0.0.0:" + port + "/plain.txt", "http://2130706433:" + port + "/plain.txt",
                                "http://127.0.0.1:" + port + "/plain.txt"};
  shell::http::Options options;
  options.user_agent = "test";
  options.stall_timeout = std::chrono::seconds(2);
  auto client = shell::http::make_client(options);
  ASSERT_TRUE(client);
  for (const auto& place : places) {
    SCOPED_TRACE(place);
    server.route("/moved", {302, "", {{"Location", place}}, -1});
    auto got = (*client)->get({server.origin() + "/moved", {}, 1 << 20, std::chrono::seconds(20)});
    if (got) {
      EXPECT_EQ(got->status, 302);
      EXPECT_NE(got->body, "reached");
    }
    EXPECT_EQ(target.count("/plain.txt"), 0u);
  }
  // Nor does the updater take a feed from there.
  server.route("/latest.json", {302, "", {{"Location", places[1]}}, -1});
  target.route("/plain.txt", {200, feed_with("1.6.0", *prehashed_), {}, -1});
  EXPECT_FALSE(updater(test_host(rec))->check());
  EXPECT_EQ(target.count("/plain.txt"), 0u);
}

TEST_F(UpdaterService, BuildRefusesUnusableSettings) {
  // Each call below spoils one setting and leaves the others usable, so a refusal can be put down
  // to that setting.
  auto svc = make_updater_service(test_host(rec));
  EXPECT_FALSE(svc->build({{}, keys_->pubkey, "quiet"}));
  EXPECT_FALSE(svc->build({{"not an address"}, keys_->pubkey, "quiet"}));
  EXPECT_FALSE(svc->build({{"ftp://x.example/latest.json"}, keys_->pubkey, "quiet"}));
  EXPECT_FALSE(svc->build({{server.origin() + "/latest.json"}, "", "quiet"}));
  EXPECT_FALSE(svc->build({{server.origin() + "/latest.json"}, *prehashed_, "quiet"}));  // a signature, not a key
  EXPECT_FALSE(svc->build({{server.origin() + "/latest.json"}, keys_->pubkey, "passive"}));
  // The same settings with nothing spoiled are accepted, which shows that the refusals above do
  // not come from what they have in common.
  EXPECT_TRUE(svc->build({{server.origin() + "/latest.json"}, keys_->pubkey, "quiet"}));
}

// Every way a signature can be wrong: the download fails, so nothing reaches
// the update manager.
TEST_F(UpdaterService, TamperingFailsTheDownload) {
  for (const std::string* good : {prehashed_, legacy_}) {
    Bytes flipped = *package_;
    flipped[40000] ^= 0x04;
    // Guards the legacy round. Over this limit every legacy case would be refused for its size,
    // and the test would no longer say anything about tampering.
    ASSERT_LT(package_->size(), max_legacy_size);
    auto comment_changed = sig_lines(*good);
    // Turns the final "p" of the product name into "q". The text is still a well-formed comment,
    // but the global signature, which covers it, no longer fits.
    comment_changed[2].back() ^= 0x01;
    struct Case {
      const char* name;
      Bytes package;
      std::string signature;
    } cases[] = {
        {"one bit of the package", flipped, *good},
        {"the package cut short", Bytes(package_->begin(), package_->end() - 1), *good},
        {"one bit of the signature", *package_, flip_in_line(*good, 1, 40)},
        {"the algorithm changed", *package_, flip_in_line(*good, 1, 1)},  // "Ed" <-> "ED" is "Ee"/"EE": unknown
        {"one bit of the key id", *package_, flip_in_line(*good, 1, 3)},
        {"one bit of the trusted comment", *package_, sig_from_lines(comment_changed)},
        {"one bit of the global signature", *package_, flip_in_line(*good, 3, 10)},
        {"another key", *package_, *by_other_},
        {"the signature truncated", *package_, good->substr(0, good->size() / 2)},
        {"the signature's last line missing", *package_, [&] {
           // Without the fourth line nothing vouches for the trusted comment, although the
           // signature over the package itself is intact.
           auto l = sig_lines(*good);
           l.pop_back();
           return sig_from_lines(l);
         }()},
        {"text that is not base64", *package_, "this is not base64!"},
        {"an empty signature", *package_, ""},
    };
    for (const auto& c : cases) {
      server.route("/setup.exe", {200, update_test::text_of(c.package), {}, -1});
      serve_feed(feed_with("1.6.0", c.signature));
      auto up = updater(test_host(rec));
      auto found = up->check();
      // The update is still offered, even with an empty signature, because check only reads the
      // feed.
      ASSERT_TRUE(found && *found) << c.name;
      auto bytes = up->download(**found);
      EXPECT_FALSE(bytes) << c.name;
      // And a package changed after the download is not installed either.
      EXPECT_FALSE(up->install(**found, c.package)) << c.name;
    }
    // The recorder is not renewed in this test, so these two checks cover every case so far.
    EXPECT_TRUE(rec->launched.empty());
    EXPECT_EQ(rec->exits, 0);
  }
}

TEST_F(UpdaterService, LargePackages) {
  // Prehashed: any size. Legacy: refused cleanly past libgcrypt's limit (which
  // would otherwise abort the program).
  Bytes big = update_test::fake_pe(3 << 20);
  big[2 << 20] = 0x33;
  update_test::write_file(*dir_ / "big.exe", big);
  server.route("/big.exe", {200, update_test::text_of(big), {}, -1});
  for (bool legacy : {false, true}) {
    // Both rounds sign and serve the same bytes, so the signature form is the only difference. The
    // default comment names big.exe, which has to match the last part of the package address.
    serve_feed(feed_with("1.6.0", sign(*keys_, *dir_ / "big.exe", legacy), "/big.exe"));
    auto up = updater(test_host(rec));
    auto found = up->check();
    ASSERT_TRUE(found && *found);
    auto bytes = up->download(**found);
    EXPECT_EQ(bytes.has_value(), !legacy) << (bytes ? "" : bytes.error().message);
    if (legacy) {
      // The message has to name the form that would work, so that the cause is clear from the
      // error alone.
      EXPECT_NE(bytes.error().message.find("prehashed"), std::string::npos) << bytes.error().message;
    }
  }
}

// A package is at most 64 MiB (the installer is about 1.2 MiB): a larger one
// is refused, whether its length is stated or not.
TEST_F(UpdaterService, APackageLargerThanAllowedIsRefused) {
  std::string body = update_test::text_of(*package_);
  // One byte over the limit, the smallest size that must be refused.
  body.resize(max_package_size + 1, '\x90');
  server.route("/setup.exe", {200, body, {}, -1});
  // The oversized package is signed properly and under the name in its address, so its size is the
  // only reason left to refuse it.
  update_test::write_file(*dir_ / "setup.exe", update_test::bytes_of(body));
  serve_feed(feed_with("1.6.0", sign(*keys_, *dir_ / "setup.exe", false)));
  auto up = updater(test_host(rec));
  auto found = up->check();
  ASSERT_TRUE(found && *found);
  auto bytes = up->download(**found);
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().message.find("larger than allowed"), std::string::npos) << bytes.error().message;
  // The directory is shared by the whole suite, so setup.exe gets its original bytes back.
  update_test::write_file(*dir_ / "setup.exe", *package_);
}

// A package refused after its download is not fetched again in this run while
// the feed announces it the same way; announced with another signature, it is.
TEST_F(UpdaterService, ARefusedPackageIsNotFetchedAgain) {
  server.route("/setup.exe", {200, update_test::text_of(*package_), {}, -1});
  serve_feed(feed_with("1.6.0", *by_other_));
  // One service for all rounds. The memory of refused packages has to outlast the single updater,
  // since each round builds a new one.
  service = make_updater_service(test_host(rec));
  const shell::UpdaterSettings settings{{server.origin() + "/latest.json"}, keys_->pubkey, "quiet"};
  std::vector<std::string> reasons;
  for (int round = 0; round < 3; ++round) {
    auto up = service->build(settings);  // each periodic check builds its own
    ASSERT_TRUE(up);
    auto found = (*up)->check();
    ASSERT_TRUE(found && *found);
    auto bytes = (*up)->download(**found);
    ASSERT_FALSE(bytes);
    reasons.push_back(bytes.error().message);
  }
  // Three downloads were asked for but only one request arrived: rounds two and three failed
  // without touching the network.
  EXPECT_EQ(server.count("/setup.exe"), 1u);
  EXPECT_NE(reasons[1].find("refused earlier"), std::string::npos) << reasons[1];
  EXPECT_NE(reasons[2].find("key"), std::string::npos) << "the first reason is kept: " << reasons[2];
  // The publisher signs it again: fetched, and taken.
  serve_feed(feed_with("1.6.0", *prehashed_));
  auto up = service->build(settings);
  auto found = (*up)->check();
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*up)->download(**found));
  // One fetch for the refused signature and one for the new one. The address and version stayed
  // the same, so the changed signature alone brought on the second.
  EXPECT_EQ(server.count("/setup.exe"), 2u);
}

TEST_F(UpdaterService, DownloadFailures) {
  // The file is written only so that it can be signed. The server has no route for it yet, which
  // gives the first failure below.
  update_test::write_file(*dir_ / "missing.exe", *package_);
  serve_feed(feed_with("1.6.0", sign(*keys_, *dir_ / "missing.exe", false), "/missing.exe"));
  auto up = updater(test_host(rec));
  auto found = up->check();
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE(up->download(**found));  // 404
  // Each answer carries the right package, so the status alone decides. These failures are not
  // remembered the way a bad signature is: the same updater and record succeed below once the
  // status is 203.
  for (int status : {204, 301, 403, 500}) {
    server.route("/missing.exe", {status, update_test::text_of(*package_), {}, -1});
    EXPECT_FALSE(up->download(**found)) << status;
  }
  // Accepted with any 2xx.
  server.route("/missing.exe", {203, update_test::text_of(*package_), {}, -1});
  EXPECT_TRUE(up->download(**found));
}

TEST_F(UpdaterService, StalledServersGiveUp) {
  // Headers and part of the body, then silence; and a feed that never answers.
  server.route("/setup.exe", {200, update_test::text_of(*package_), {}, 1000});
  server.route("/latest.json", {200, feed_with("1.6.0", *prehashed_), {}, 0});
  auto up = updater(test_host(rec));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(up->check());
  // The check above fails and yields no record, so the download gets one filled in by hand.
  shell::UpdateRecord record;
  record.version = "1.6.0";
  record.download_url = server.origin() + "/setup.exe";
  record.signature = *prehashed_;
  EXPECT_FALSE(up->download(record));
  const auto took = std::chrono::steady_clock::now() - t0;
  // Each stall should end after the 2 seconds set in test_host, so about 4 in all. The wide margin
  // allows for a slow machine, yet still catches a transfer that waits without limit.
  EXPECT_LT(took, std::chrono::seconds(25)) << "two stalls, each given up after seconds";
}

// The client's own limits beside the stall: the whole transfer's deadline
// (a server that trickles never stalls) and the time to connect (a server
// that takes the connection but never answers the TLS hello). Each fails
// soon after its limit, naming the address, while the others are far off.
TEST_F(UpdaterService, TheClientEndsATransferAtItsTimeLimits) {
  LoopbackServer slow;
  slow.trickle("/setup.exe", 1 << 20, std::chrono::milliseconds(50));
  // Listens and never accepts: the kernel completes the connection, nobody speaks.
  int mute = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string mute_origin = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    const char* name;
    std::string url;
    std::chrono::seconds connect, deadline;
  };
  const Case cases[] = {
      {"deadline", slow.origin() + "/setup.exe", std::chrono::seconds(60), std::chrono::seconds(2)},
      {"connect", mute_origin + "/latest.json", std::chrono::seconds(1), std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::http::Options options;
    options.user_agent = "test";
    options.stall_timeout = std::chrono::seconds(60);
    options.connect_timeout = c.connect;
    auto client = shell::http::make_client(options);
    ASSERT_TRUE(client);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = (*client)->get({c.url, {}, 1 << 20, c.deadline, true});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.url), std::string::npos) << got.error().message;
    EXPECT_GE(took, std::min(c.connect, c.deadline) - std::chrono::milliseconds(100));
    EXPECT_LT(took, std::min(c.connect, c.deadline) + std::chrono::seconds(3)) << got.error().message;
  }
  ::close(mute);
}

// The app's stop ends a transfer in progress soon, whether the server trickles
// bytes (never stalling, far from its deadline) or sends nothing at all; later
// transfers fail at once.
TEST_F(UpdaterService, StopEndsATransferInProgress) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent server" : "trickling server");
    LoopbackServer slow;
    if (silent) slow.route("/setup.exe", {200, update_test::text_of(*package_), {}, 0});
    else slow.trickle("/setup.exe", 1 << 20, std::chrono::milliseconds(50));
    shell::StopSignal stop;
    auto host = test_host(rec);
    host.http.stop = &stop;
    host.http.stall_timeout = std::chrono::seconds(60);
    auto up = updater(std::move(host));
    shell::UpdateRecord record;
    record.version = "1.6.0";
    record.download_url = slow.origin() + "/setup.exe";
    record.signature = *prehashed_;
    std::optional<shell::Result<shell::PackageBytes>> got;
    std::thread download([&] { got = up->download(record); });
    const auto in_flight = [&] { return silent ? slow.count("/setup.exe") == 1 : slow.trickled() >= 3; };
    for (int i = 0; i < 500 && !in_flight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(in_flight());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();
    download.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_NE(got->error().message.find("stopped"), std::string::npos) << got->error().message;
    const auto requests = server.seen().size();
    EXPECT_FALSE(up->check());
    EXPECT_EQ(server.seen().size(), requests) << "a transfer after stop never starts";
  }
}

TEST_F(UpdaterService, InstallingChoosesTheInstaller) {
  auto sign_bytes = [&](const Bytes& b) {
    // The fixed name pkg.bin goes into the signed comment and matches the package address in the
    // records below.
    update_test::write_file(*dir_ / "pkg.bin", b);
    return sign(*keys_, *dir_ / "pkg.bin", false);
  };
  struct Case {
    const char* name;
    Bytes package;
    // Empty means that no installer can be found in the package, and the install has to fail
    // although the signature is good.
    std::optional<PackageKind> kind;
  } cases[] = {
      {"NSIS", update_test::fake_pe(), PackageKind::nsis},
      {"MSI", update_test::fake_msi(), PackageKind::msi},
      {"zip holding the NSIS installer", update_test::make_zip({{"Lumora_1.6.0_x64-setup.exe", update_test::fake_pe()}}),
       PackageKind::nsis},
      {"a signed package that is no installer", update_test::bytes_of("#!/bin/sh\necho hi\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    rec = std::make_shared<Recorder>();
    auto up = updater(test_host(rec));
    shell::UpdateRecord record;
    record.version = "1.6.0";
    // The address ends in pkg.bin for every case, so the kind can only come from the bytes
    // themselves. For the zip it comes from the installer inside.
    record.download_url = server.origin() + "/pkg.bin";
    record.signature = sign_bytes(c.package);
    auto done = up->install(record, c.package);
    EXPECT_EQ(done.has_value(), c.kind.has_value()) << c.name;
    // The program exits only after a launch that worked. A package that cannot be installed leaves
    // it running.
    EXPECT_EQ(rec->exits, c.kind ? 1 : 0) << c.name;
    if (c.kind) {
      ASSERT_EQ(rec->launched.size(), 1u);
      EXPECT_EQ(rec->launched[0].kind, *c.kind) << c.name;
    }
  }
  // The platform refusing to start it: an error, and the program goes on.
  rec = std::make_shared<Recorder>();
  // The package and signature are good here, so the refused launch is the only thing that can
  // fail.
  rec->refuse = true;
  shell::UpdateRecord record;
  record.version = "1.6.0";
  record.download_url = server.origin() + "/setup.exe";
  record.signature = *prehashed_;
  EXPECT_FALSE(updater(test_host(rec))->install(record, *package_));
  EXPECT_EQ(rec->exits, 0);
}

// The old copy's arguments follow "/ARGS", where the installer's own switch
// parser still reads them: only "--minimized" is handed on.
TEST_F(UpdaterService, OnlyTheArgumentsLumoraKnowsReachTheInstaller) {
  // Arguments are compared whole and exactly: "--MINIMIZED" and "--minimized=1" are dropped, and a
  // repeated "--minimized" is passed on once. An argument with a space in it, such as "x
  // /D=C:\elsewhere", is one argument and is dropped as a whole.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> forwarded;
  } cases[] = {
      {{"--minimized"}, {"--minimized"}},
      {{"--minimized", "/D=C:\\Users\\Public\\elsewhere"}, {"--minimized"}},
      {{"/D=C:\\Users\\Public\\elsewhere", "--minimized"}, {"--minimized"}},
      {{"x /D=C:\\elsewhere"}, {}},
      {{"--minimized", "--minimized"}, {"--minimized"}},
      {{"--ring-arg", "two words"}, {}},
      {{"--MINIMIZED", "--minimized=1", "/S", "/PURGE"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    rec = std::make_shared<Recorder>();
    auto host = test_host(rec);
    // Replaces the "--minimized" that test_host puts in, so each case starts from exactly its own
    // arguments.
    host.args = c.args;
    shell::UpdateRecord record;
    record.version = "1.6.0";
    record.download_url = server.origin() + "/setup.exe";
    record.signature = *prehashed_;
    ASSERT_TRUE(updater(std::move(host))->install(record, *package_));
    ASSERT_EQ(rec->args.size(), 1u);
    EXPECT_EQ(rec->args[0], c.forwarded) << ::testing::PrintToString(c.args);
    // "/ARGS" is there even when nothing follows it, so an empty list gives "/S /UPDATE /ARGS"
    // with no trailing space.
    EXPECT_EQ(nsis_parameters(rec->args[0]), c.forwarded.empty() ? "/S /UPDATE /ARGS" : "/S /UPDATE /ARGS --minimized");
  }
}

// The publisher's tool writes a feed this updater takes, for every kind of copy.
TEST_F(UpdaterService, TheReleaseToolsFeedIsAccepted) {
  const auto in = *dir_ / "release-in", out = *dir_ / "release-out";
  fs::create_directories(in);
  // The MSI is published inside a zip, so its round also covers unpacking.
  const Bytes exe = update_test::fake_pe(70 * 1024), zip = update_test::make_zip({{"Lumora.msi", update_test::fake_msi()}});
  update_test::write_file(in / "Lumora_1.6.0_x64-setup.exe", exe);
  update_test::write_file(in / "Lumora_1.6.0_x64.msi.zip", zip);
  // The feed has to be made during the test, because the base address contains the port of this
  // test's server. LUMORA_SOURCE_DIR is a string literal from the build and joins the literals
  // around it.
  run("node '" LUMORA_SOURCE_DIR "/tools/release/make-feed.mjs' --version 1.6.0 --notes 'Fixes' --key '" +
      keys_->secret.string() + "' --base-url " + server.origin() + "/downloads --out '" + out.string() +
      "' --installer '" + (in / "Lumora_1.6.0_x64-setup.exe").string() + "' --installer '" +
      (in / "Lumora_1.6.0_x64.msi.zip").string() + "'");
  serve_feed(update_test::text_of(update_test::read_file(out / "latest.json")));
  server.route("/downloads/Lumora_1.6.0_x64-setup.exe", {200, update_test::text_of(exe), {}, -1});
  server.route("/downloads/Lumora_1.6.0_x64.msi.zip", {200, update_test::text_of(zip), {}, -1});
  // A copy of unknown kind is expected to end up with the NSIS installer, so the tool's feed must
  // serve it as well as the two named kinds.
  const std::pair<const char*, PackageKind> kinds[] = {
      {"nsis", PackageKind::nsis}, {"msi", PackageKind::msi}, {"unknown", PackageKind::nsis}};
  for (auto [kind, expected] : kinds) {
    rec = std::make_shared<Recorder>();
    auto up = updater(test_host(rec, "windows", kind));
    auto found = up->check();
    ASSERT_TRUE(found && *found) << kind;
    EXPECT_EQ((*found)->notes, "Fixes");
    // No date is passed to the tool, so it has to have written one itself.
    ASSERT_TRUE((*found)->pub_date);
    auto bytes = up->download(**found);
    ASSERT_TRUE(bytes) << kind << ": " << bytes.error().message;
    ASSERT_TRUE(up->install(**found, *bytes)) << kind;
    EXPECT_EQ(rec->launched.at(0).kind, expected) << kind;
  }
}

// The signed comment binds the package to the version, file and product it is
// offered as: a correctly signed package under any other name is refused with
// the reason, and never launched.
TEST_F(UpdaterService, TheSignedCommentBindsThePackage) {
  // For a refused case, the refusal word comes from the signed comment when a field differs: with
  // 1.4.0 signed and 99.0.0 offered, the reason must mention 1.4.0. A comment that does not have
  // the expected form is refused as a whole, and the reason speaks of the trusted comment.
  struct Case {
    const char* name;
    std::string comment;
    std::string feed_version = "1.6.0";
    // The last part of this path is compared with the signed file name after percent-decoding, so
    // "%2B" in the address matches a "+" in the comment.
    std::string path = "/setup.exe";  // the package address in the feed
    const char* refusal = nullptr;     // a word of the reason; null: accepted
  } cases[] = {
      {"the release tool's comment", binding("1.6.0", "setup.exe")},
      {"a percent-encoded address", binding("1.6.0", "Lumora_1.6.0+b1.exe"), "1.6.0", "/d/Lumora_1.6.0%2Bb1.exe"},
      {"an old release under a newer feed", binding("1.4.0", "setup.exe"), "99.0.0", "/setup.exe", "1.4.0"},
      {"a newer release under an older feed", binding("1.7.0", "setup.exe"), "1.6.0", "/setup.exe", "1.7.0"},
      {"another file's signature", binding("1.6.0", "other.exe"), "1.6.0", "/setup.exe", "other.exe"},
      {"a file name differing in case", binding("1.6.0", "Setup.exe"), "1.6.0", "/setup.exe", "Setup.exe"},
      {"another product", "version:1.6.0 file:setup.exe product:com.example.other", "1.6.0", "/setup.exe",
       "com.example.other"},
      {"minisign's default comment", "timestamp:1700000000\tfile:setup.exe\thashed", "1.6.0", "/setup.exe",
       "trusted comment"},
      {"the old two-field comment", "version:1.6.0 file:setup.exe", "1.6.0", "/setup.exe", "trusted comment"},
      {"fields out of order", "file:setup.exe version:1.6.0 product:" + product, "1.6.0", "/setup.exe",
       "trusted comment"},
      {"two spaces", "version:1.6.0  file:setup.exe product:" + product, "1.6.0", "/setup.exe", "trusted comment"},
      {"a tab between fields", "version:1.6.0\tfile:setup.exe product:" + product, "1.6.0", "/setup.exe",
       "trusted comment"},
      {"a trailing space", binding("1.6.0", "setup.exe") + " ", "1.6.0", "/setup.exe", "trusted comment"},
      {"a field more", binding("1.6.0", "setup.exe") + " extra:1", "1.6.0", "/setup.exe", "trusted comment"},
      {"an empty file", "version:1.6.0 file: product:" + product, "1.6.0", "/setup.exe", "trusted comment"},
      {"an empty comment", "", "1.6.0", "/setup.exe", "trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec = std::make_shared<Recorder>();
    // The file signed is called bound.exe while the comments name other files. A minisign
    // signature covers the content and the comment but not the name on disk, so the comment alone
    // decides.
    update_test::write_file(*dir_ / "bound.exe", *package_);
    const auto sig = sign(*keys_, *dir_ / "bound.exe", false, c.comment);
    server.route(c.path, {200, update_test::text_of(*package_), {}, -1});
    serve_feed(feed_with(c.feed_version, sig, c.path));
    auto up = updater(test_host(rec));
    auto found = up->check();
    ASSERT_TRUE(found && *found);
    auto bytes = up->download(**found);
    // Called even where the download was refused, with the genuine package, to show that install
    // checks the comment for itself.
    auto installed = up->install(**found, *package_);
    if (!c.refusal) {
      ASSERT_TRUE(bytes) << bytes.error().message;
      ASSERT_TRUE(installed) << installed.error().message;
      EXPECT_EQ(rec->launched.size(), 1u);
      continue;
    }
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().message.find(c.refusal), std::string::npos) << bytes.error().message;
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find(c.refusal), std::string::npos) << installed.error().message;
    EXPECT_TRUE(rec->launched.empty());
    EXPECT_EQ(rec->exits, 0);
  }
}

// A package signed for the running version (or an older one) is not installed
// even when handed over as an update.
TEST_F(UpdaterService, ASignedVersionNotNewerThanTheRunningOneIsRefused) {
  for (const std::string version : {"1.5.3", "1.5.2", "1.5.3-rc.1"}) {
    SCOPED_TRACE(version);
    // Written again so that the signature covers these bytes whatever stands in the shared
    // directory.
    update_test::write_file(*dir_ / "setup.exe", *package_);
    shell::UpdateRecord record;
    record.version = version;
    record.download_url = server.origin() + "/setup.exe";
    // The comment, the record and the address all agree, so the only thing left to object to is
    // that the version is not above the running 1.5.3. The pre-release 1.5.3-rc.1 sorts below it.
    record.signature = sign(*keys_, *dir_ / "setup.exe", false, binding(version, "setup.exe"));
    auto installed = updater(test_host(rec))->install(record, *package_);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find("not newer"), std::string::npos) << installed.error().message;
  }
  EXPECT_TRUE(rec->launched.empty());
}

// The release tool's own output, re-announced: a genuine 1.4.0 release under a
// feed that says 99.0.0 is refused; as published it is accepted.
TEST_F(UpdaterService, AnOldReleaseUnderANewerFeedIsRefused) {
  const auto in = *dir_ / "old-in", out = *dir_ / "old-out";
  fs::create_directories(in);
  update_test::write_file(in / "Lumora_1.6.0_x64-setup.exe", *package_);
  run("node '" LUMORA_SOURCE_DIR "/tools/release/make-feed.mjs' --version 1.6.0 --key '" + keys_->secret.string() +
      "' --base-url " + server.origin() + "/downloads --out '" + out.string() + "' --installer '" +
      (in / "Lumora_1.6.0_x64-setup.exe").string() + "'");
  const auto published = update_test::text_of(update_test::read_file(out / "latest.json"));
  server.route("/downloads/Lumora_1.6.0_x64-setup.exe", {200, update_test::text_of(*package_), {}, -1});
  // The forged feed is the published one with only its version replaced. The address and the
  // signature stay genuine, so the signed comment still says 1.6.0.
  auto forged = shell::parse_json_strict(published);
  ASSERT_TRUE(forged);
  (*forged)["version"] = "99.0.0";
  // The published feed runs first as the control: the same package and signature are accepted when
  // the version matches.
  for (const auto& [feed, refused] : {std::pair{published, false}, std::pair{forged->dump(), true}}) {
    rec = std::make_shared<Recorder>();
    serve_feed(feed);
    auto up = updater(test_host(rec, "windows", "nsis"));
    auto found = up->check();
    ASSERT_TRUE(found && *found);
    auto bytes = up->download(**found);
    EXPECT_EQ(bytes.has_value(), !refused) << (bytes ? "accepted" : bytes.error().message);
    auto installed = up->install(**found, *package_);
    EXPECT_EQ(installed.has_value(), !refused);
    if (refused) {
      // The reason must give both versions, the signed one and the offered one.
      EXPECT_NE(installed.error().message.find("signed for version 1.6.0, not the offered 99.0.0"), std::string::npos)
          << installed.error().message;
    }
    EXPECT_EQ(rec->launched.size(), refused ? 0u : 1u);
  }
}

TEST_F(UpdaterService, LinuxCannotInstall) {
  int exits = 0;
  // The real host for the platform, not the recording one. The checks below expect it to describe
  // a Linux copy of unknown installer kind.
  auto host = platform_host("1.5.3", {"--minimized"}, [&] { ++exits; });
  EXPECT_EQ(host.target, "linux");
  EXPECT_EQ(host.installer_kind, "unknown");
  host.product = product;
  auto svc = make_updater_service(host);
  auto up = svc->build({{server.origin() + "/latest.json"}, keys_->pubkey, "quiet"});
  ASSERT_TRUE(up);
  shell::UpdateRecord record;
  record.version = "1.6.0";
  record.download_url = server.origin() + "/setup.exe";
  record.signature = *prehashed_;
  // The signature, version and file name are all in order, so the refusal must come from the
  // platform being unable to run the package.
  auto done = (*up)->install(record, *package_);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("Windows installer"), std::string::npos) << done.error().message;
  EXPECT_EQ(exits, 0);
}

// Linux updates through its package manager: a check tells whether a newer
// version is out, and nothing is fetched. The feed's version itself is signed
// by no one, so it is believed only when one of the feed's packages vouches
// for it by its signed comment (verified without the package): an old release
// under a feed that says 99.0.0 is refused with the reason.
TEST_F(UpdaterService, LinuxOnlyLearnsTheVersionThatASignedPackageNames) {
  auto host = platform_host("1.5.3", {}, [] {});
  host.product = product;
  EXPECT_FALSE(host.installs);
  // A launch that would work, to show that nothing reaches it.
  host.launch = test_host(rec).launch;
  auto up = updater(host);
  const std::string pkg = server.origin() + "/setup.exe";
  server.route("/setup.exe", {200, update_test::text_of(*package_), {}, -1});
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->installs());
  update_test::write_file(*dir_ / "setup.exe", *package_);
  const auto signed_as = [&](const std::string& comment, const KeyPair& key = *keys_) {
    return sign(key, *dir_ / "setup.exe", false, comment);
  };
  const auto top_level = [&](const std::string& version, const std::string& sig, const std::string& url) {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":")" + sig + R"("})";
  };
  const std::string old_release = signed_as(binding("1.0.0", "setup.exe"));
  auto comment_changed = sig_lines(*prehashed_);
  comment_changed[2] = "trusted comment: " + binding("99.0.0", "setup.exe");
  struct Case {
    const char* name;
    std::string feed;
    std::optional<std::string> offered;  // nothing: no update
    const char* refusal = nullptr;       // a word of the check's error
  };
  const Case cases[] = {
      {"a Windows feed signed for its version", feed_with("1.6.0", *prehashed_), "1.6.0"},
      {"a top-level package signed for its version",
       top_level("2.0.0", signed_as(binding("2.0.0", "setup.exe")), pkg), "2.0.0"},
      {"one entry of two vouches",
       R"({"version":"1.6.0","platforms":{"windows-x86_64-msi":{"url":")" + pkg + R"(","signature":"s"},)"
       R"("windows-x86_64":{"url":")" + pkg + R"(","signature":")" + *prehashed_ + R"("}}})",
       "1.6.0"},
      {"the running version, unsigned", top_level("1.5.3", "s", pkg), std::nullopt},
      {"an older version, unsigned", top_level("1.4.0", "s", pkg), std::nullopt},
      {"an old release under a feed saying 99.0.0", feed_with("99.0.0", old_release), std::nullopt,
       "signed for version 1.0.0, not the offered 99.0.0"},
      {"an unsigned claim", top_level("2.0.0", "s", pkg), std::nullopt, "signature"},
      {"no package at all", R"({"version":"1.6.0","platforms":{}})", std::nullopt, "lists no package"},
      {"signed with another key", feed_with("1.6.0", *by_other_), std::nullopt, "key"},
      {"the comment changed after signing", feed_with("99.0.0", sig_from_lines(comment_changed)), std::nullopt,
       "not signed"},
      {"another file's signature", feed_with("1.6.0", *prehashed_, "/other.exe"), std::nullopt, "signed as file"},
      {"another product's signature",
       feed_with("1.6.0", signed_as("version:1.6.0 file:setup.exe product:com.example.other")), std::nullopt,
       "com.example.other"},
      {"minisign's default comment", feed_with("1.6.0", signed_as("timestamp:1700000000\tfile:setup.exe\thashed")),
       std::nullopt, "trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_feed(c.feed);
    auto found = up->check();
    if (c.refusal) {
      ASSERT_FALSE(found) << "offered " << (*found ? (*found)->version : "nothing");
      EXPECT_NE(found.error().message.find(c.refusal), std::string::npos) << found.error().message;
      EXPECT_NE(found.error().message.find("vouched for by none"), std::string::npos) << found.error().message;
      continue;
    }
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->has_value(), c.offered.has_value());
    if (!c.offered) continue;
    EXPECT_EQ((*found)->version, *c.offered);
    EXPECT_EQ((*found)->download_url, "");
    EXPECT_EQ((*found)->signature, "");
    EXPECT_FALSE(up->download(**found));
  }
  // Not even a package the feed names outright is fetched or run.
  shell::UpdateRecord record;
  record.version = "1.6.0";
  record.download_url = pkg;
  record.signature = *prehashed_;
  EXPECT_FALSE(up->download(record));
  EXPECT_FALSE(up->install(record, *package_));
  EXPECT_EQ(server.count("/setup.exe"), 0u);
  EXPECT_TRUE(rec->launched.empty());
}

// TLS through the real client, against openssl's own test server on loopback
// with a certificate made for the test.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = update_test::temp_dir("tls");
    // The certificate is self-signed and names only the address 127.0.0.1. It can therefore serve
    // as its own authority, and it fails to match when the server is addressed as localhost.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir / "key.pem").string() + "' -out '" +
        (dir / "cert.pem").string() + "'");
    // Binding to port 0 makes the system pick a free port. The number is read back and the socket
    // closed, so that openssl can listen there.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(s);
    // The server looks for files in its working directory, hence the cd. With exec it takes the
    // shell's place, so the stored process id is the server's own and the signal in TearDown
    // reaches it.
    const std::string script = "cd '" + dir.string() + "' && exec openssl s_server -quiet " + mode + " -accept 127.0.0.1:" +
                               std::to_string(port) + " -cert cert.pem -key key.pem";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Tries to connect up to 100 times, 50 ms apart, so about 5 seconds. Without this wait the
    // first request could come before the server listens.
    for (int i = 0; i < 100; ++i) {  // until it listens
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      const bool up = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "openssl s_server did not start";
  }
  void TearDown() override {
    // The id stays -1 if nothing was started, and kill with -1 would signal every process this
    // user may signal. Waiting for the child afterwards leaves no zombie and ends its use of the
    // directory before that is removed.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  std::string origin(const std::string& host = "127.0.0.1") const { return "https://" + host + ":" + std::to_string(port); }

  // Read by SetUp when it builds the command line, so a derived fixture has to change it in its
  // constructor.
  std::string mode = "-WWW";  // files as bodies; "-HTTP": files as whole answers
  fs::path dir;
  int port = 0;
  pid_t pid = -1;
};

TEST_F(Tls, TheClientVerifiesTheServer) {
  update_test::write_file(dir / "hello.txt", update_test::bytes_of("over TLS"));
  shell::http::Options trusting;
  trusting.user_agent = "test";
  // The certificate signed itself, so naming it as the authority is enough for the client to
  // accept this one server.
  trusting.ca_file = (dir / "cert.pem").string();
  auto client = shell::http::make_client(trusting);
  ASSERT_TRUE(client);
  auto ok = (*client)->get({origin() + "/hello.txt", {}, 1 << 20, std::chrono::seconds(20)});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("over TLS"), std::string::npos);
  // The same certificate under another name: refused.
  EXPECT_FALSE((*client)->get({origin("localhost") + "/hello.txt", {}, 1 << 20, std::chrono::seconds(20)}));
  // Without the test's authority (the system's roots only): refused.
  shell::http::Options plain;
  plain.user_agent = "test";
  // The address matches the certificate here, so the missing authority is the only reason for
  // refusal.
  EXPECT_FALSE((*shell::http::make_client(plain))->get({origin() + "/hello.txt", {}, 1 << 20, std::chrono::seconds(20)}));
}

TEST_F(Tls, TheUpdaterOverTls) {
  // This fixture shares nothing with the other suite, so it makes its own key pair in its own
  // directory.
  const auto keys = make_keys(dir, "tls");
  update_test::write_file(dir / "setup.exe", update_test::fake_pe(4096));
  const auto sig = sign(keys, dir / "setup.exe", false);
  update_test::write_file(dir / "latest.json",
                          update_test::bytes_of(R"({"version":"1.6.0","url":")" + origin() + R"(/setup.exe","signature":")" +
                                                sig + R"("})"));
  auto rec = std::make_shared<Recorder>();
  auto host = test_host(rec);
  host.http.ca_file = (dir / "cert.pem").string();
  // The service is a temporary that ends with this statement, so the updater has to work without
  // it from here on.
  auto up = make_updater_service(host)->build({{origin() + "/latest.json"}, keys.pubkey, "quiet"});
  ASSERT_TRUE(up);
  auto found = (*up)->check();
  ASSERT_TRUE(found && *found) << (found ? "nothing offered" : found.error().message);
  auto bytes = (*up)->download(**found);
  ASSERT_TRUE(bytes) << bytes.error().message;
  // openssl's test server answers without a length: the body is everything up to the close.
  EXPECT_EQ(*bytes, update_test::fake_pe(4096));
}

// A redirect never leaves https, however the address spells its scheme: the
// plain-http target on loopback is never asked. Within https it is followed.
class TlsRedirects : public Tls {
 protected:
  TlsRedirects() { mode = "-HTTP"; }
};

TEST_F(TlsRedirects, NeverFromHttpsToHttpWhateverTheSchemesCase) {
  LoopbackServer plain;
  plain.route("/plain.txt", {200, "over plain http", {}, -1});
  // Builds a complete raw answer, since in this mode openssl sends the file as it stands. The
  // stated length comes from the body, so a redirect without one says 0.
  auto answer = [](const std::string& head, const std::string& body = "") {
    return update_test::bytes_of("HTTP/1.0 " + head + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
  };
  update_test::write_file(dir / "to-http", answer("302 Found\r\nLocation: " + plain.origin() + "/plain.txt"));
  update_test::write_file(dir / "to-https", answer("302 Found\r\nLocation: " + origin() + "/hello"));
  update_test::write_file(dir / "hello", answer("200 OK", "over TLS"));
  shell::http::Options trusting;
  trusting.user_agent = "test";
  trusting.ca_file = (dir / "cert.pem").string();
  auto client = shell::http::make_client(trusting);
  ASSERT_TRUE(client);
  // Three spellings of one scheme. A redirect rule that compared the text exactly would treat them
  // differently.
  for (const std::string scheme : {"https", "HTTPS", "Https"}) {
    SCOPED_TRACE(scheme);
    const std::string base = scheme + "://127.0.0.1:" + std::to_string(port);
    auto left = (*client)->get({base + "/to-http", {}, 1 << 20, std::chrono::seconds(20)});
    EXPECT_FALSE(left) << "followed to plain http: " << left->body;
    // Checked apart from the result, since a client could contact the plain server and still
    // report an error.
    EXPECT_EQ(plain.count("/plain.txt"), 0u);
    // The control: a redirect that stays on https is followed, so the refusal above is not simply
    // a client that follows none.
    auto stayed = (*client)->get({base + "/to-https", {}, 1 << 20, std::chrono::seconds(20)});
    ASSERT_TRUE(stayed) << stayed.error().message;
    EXPECT_EQ(stayed->body, "over TLS");
  }
}

// At most five redirects are followed; a sixth fails rather than being
// taken or handed back as the answer.
TEST_F(TlsRedirects, AtMostFiveAreFollowed) {
  auto answer = [](const std::string& head, const std::string& body = "") {
    return update_test::bytes_of("HTTP/1.0 " + head + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
  };
  // hop-N redirects to hop-(N-1); hop-0 is the answer.
  update_test::write_file(dir / "hop-0", answer("200 OK", "over TLS"));
  for (int n = 1; n <= 6; ++n)
    update_test::write_file(dir / ("hop-" + std::to_string(n)),
                            answer("302 Found\r\nLocation: /hop-" + std::to_string(n - 1)));
  shell::http::Options trusting;
  trusting.user_agent = "test";
  trusting.ca_file = (dir / "cert.pem").string();
  auto client = shell::http::make_client(trusting);
  ASSERT_TRUE(client);
  const std::pair<int, bool> chains[] = {{1, true}, {5, true}, {6, false}};
  for (auto [redirects, reached] : chains) {
    SCOPED_TRACE(redirects);
    auto got = (*client)->get({origin() + "/hop-" + std::to_string(redirects), {}, 1 << 20, std::chrono::seconds(20)});
    ASSERT_EQ(got.has_value(), reached) << (got ? std::to_string(got->status) : got.error().message);
    if (got) {
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "over TLS");
    }
  }
}

}  // namespace
