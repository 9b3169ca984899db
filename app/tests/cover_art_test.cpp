// The songs' covers in the desktop's media controls, on the fake: served
// covers are written as PNG files and shown once they exist; refused, broken
// and superseded ones are not; the folder keeps about 32 files.
#include "cover_art.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "app_fixture.hpp"
#include "clock.hpp"
#include "lumora/config.hpp"
#include "media.hpp"

namespace {

namespace fs = std::filesystem;
using lumora::testing::Program;
using Bytes = std::vector<unsigned char>;
using WebAnswer = shell::testing::FakeApp::WebAnswer;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
WebAnswer served(Bytes body, int status = 200) {
  WebAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}
WebAnswer held(Bytes body) {
  WebAnswer a = served(std::move(body));
  a.held = true;
  return a;
}
WebAnswer failing(std::string error) {
  WebAnswer a;
  a.error = std::move(error);
  return a;
}
const Bytes png = bytes_of("\x89PNG\r\n\x1a\n....IHDR picture");
const Bytes jpeg = bytes_of("\xFF\xD8\xFF\xE0..JFIF picture");

// A cache folder of the test's own, removed afterwards.
struct Folder {
  Folder() {
    path = fs::temp_directory_path() /
           ("lumora-covers-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path covers() const { return path / "covers"; }
  fs::path file_of(const std::string& address) const { return covers() / lumora::cover_file_name(address); }
  fs::path path;
};

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct CoverProgram : Program {
  // `watched`: a panel shows the player from the start (else only after
  // media->watch()).
  explicit CoverProgram(const Folder& folder, bool watched = true) {
    // Each song comes a spacing of the controls after the last (play()): what
    // a report changes is shown at once.
    auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(app.stop_signal()));
    clock->now = [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead.load()); };
    app.manage(clock);
    app.set_cache_folder(folder.path.string());
    if (!watched) app.unwatched_media_controls();
    started();
    media = app.media();
  }
  // A song plays, with this cover address (`art`).
  void play(const std::string& title, const std::string& art, const char* field = "art") {
    ahead += lumora::media_spacing.count();
    auto r = app.invoke("main", std::string(lumora::config::service_origin) + "/", "lm_now",
                        R"({"p":{"on":true,"t":")" + title + R"(","a":"Artist","playing":true,"cur":1,"dur":100,")" +
                            field + R"(":")" + art + R"("}})");
    ASSERT_TRUE(r) << r.error().message;
    app.run_pending();
  }
  // Runs the loop until `done` holds (the cover's thread works meanwhile).
  template <class F>
  bool until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      app.run_pending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Whether the program asks for anything within `span` (the loop runs meanwhile).
  bool asks_within(std::chrono::milliseconds span) {
    const auto limit = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < limit) {
      app.run_pending();
      if (!app.web_requests().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool shown_file(const std::string& file) {
    for (const auto& [s, seeked] : media->shown)
      if (s.track && s.track->art_file == file) return true;
    return false;
  }
  int requests_for(const std::string& url) {
    int n = 0;
    for (const auto& r : app.web_requests()) n += r.url == url;
    return n;
  }
  std::shared_ptr<shell::testing::FakeApp::FakeMedia> media;
  std::atomic<std::int64_t> ahead{0};  // ms the program's clock is ahead of the system's
};

// SHA-256: nobody can make two addresses share a file (FNV-1a could be
// steered onto a popular song's cover).
TEST(CoverArt, FileNamesAreTheAddressesSha256) {
  EXPECT_EQ(lumora::cover_file_name("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.png");
  const std::string a = lumora::cover_file_name("https://img.test/a.png");
  EXPECT_EQ(a, lumora::cover_file_name("https://img.test/a.png"));
  EXPECT_NE(a, lumora::cover_file_name("https://img.test/b.png"));
  EXPECT_NE(a, lumora::cover_file_name("https://img.test/a.png?size=2"));
  // Nothing of the address reaches the file system: hex and the extension.
  const std::string odd = lumora::cover_file_name("https://img.test/../../x\\y:z");
  EXPECT_EQ(odd.size(), 68u);
  EXPECT_EQ(odd.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_TRUE(odd.ends_with(".png"));
}

// https anywhere; plain http only to this machine and only while the service
// is there too, by the address parser's one loopback rule.
TEST(CoverArt, CoversComeOverHttpsOrFromALocalService) {
  const char* https_service = "https://music.example";
  const char* local_service = "http://localhost:8787";
  struct Case {
    const char* address;
    bool from_https_service, from_local_service;
  } cases[] = {
      {"https://img.example/a.png", true, true},
      {"HTTPS://IMG.example/a.png", true, true},
      {"https://127.0.0.1:8443/a.png", true, true},
      {"http://127.0.0.1:8787/cover.png", false, true},
      {"http://localhost:6463/rpc", false, true},
      {"http://[::1]:8787/a.png", false, true},
      {"http://127.1.2.3/a.png", false, true},
      {"http://img.example/a.png", false, false},
      {"http://0.0.0.0:8787/a.png", false, false},
      {"http://2130706433/a.png", false, false},
      {"http://0x7f000001/a.png", false, false},
      {"http://[::ffff:127.0.0.1]/a.png", false, false},
      {"http://localhost.evil/a.png", false, false},
      {"http://127.0.0.1.evil/a.png", false, false},
      {"http://evil@127.0.0.1.evil/a.png", false, false},
      {"file:///etc/passwd", false, false},
      {"ftp://127.0.0.1/a.png", false, false},
      {"data:image/png;base64,iVBORw0KGgo=", false, false},
      {"//img.example/a.png", false, false},
      {"https:///a.png", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lumora::cover_address_allowed(c.address, https_service), c.from_https_service) << c.address;
    EXPECT_EQ(lumora::cover_address_allowed(c.address, local_service), c.from_local_service) << c.address;
  }
  // A service on another scheme or host lends loopback nothing.
  EXPECT_FALSE(lumora::cover_address_allowed("http://127.0.0.1/a.png", "https://127.0.0.1"));
  EXPECT_FALSE(lumora::cover_address_allowed("http://127.0.0.1/a.png", "http://music.example"));
  EXPECT_TRUE(lumora::cover_address_allowed("http://127.0.0.1/a.png", "http://127.0.0.1:8787"));
}

TEST(CoverArt, AServedCoverIsWrittenAsPngAndShownOnceItExists) {
  Folder folder;
  CoverProgram p(folder);
  const std::string url = "https://img.test/song.jpg";
  p.app.serve(url, held(jpeg));
  p.play("Song", url);
  ASSERT_TRUE(p.until([&] { return p.app.web_waiting(url) == 1; }));
  ASSERT_EQ(p.media->shown.size(), 1u);
  EXPECT_EQ(p.media->shown[0].first.track->art_file, "") << "no cover until its file exists";
  EXPECT_FALSE(fs::exists(folder.file_of(url)));
  p.app.release(url);

  ASSERT_TRUE(p.until([&] { return p.media->shown.size() == 2; }));
  const auto [again, seeked] = p.media->shown[1];
  EXPECT_FALSE(seeked);
  const auto file = folder.file_of(url);
  ASSERT_TRUE(again.track);
  EXPECT_EQ(again.track->art_file, file.string());
  EXPECT_EQ(again.track->id, p.media->shown[0].first.track->id) << "the same song, shown again with its cover";
  EXPECT_EQ(read_file(file), shell::testing::FakeApp::fake_png(jpeg, 512)) << "the codec's PNG, as it gave it";
  ASSERT_EQ(p.app.image_calls().size(), 1u);
  EXPECT_EQ(p.app.image_calls()[0].second, 512);

  // The request: 2 MiB at most, 15 s.
  const auto requests = p.app.web_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].max_body, 2u << 20);
  EXPECT_EQ(requests[0].deadline, std::chrono::seconds(15));

  // Another song, then this one again: its cover is shown at once from the
  // folder, not fetched again. `small` stands in when there is no `art`.
  const std::string small = "https://img.test/small.png";
  p.app.serve(small, served(png));
  p.play("Other", small, "small");
  ASSERT_TRUE(p.until([&] { return p.shown_file(folder.file_of(small).string()); }));
  p.play("Song", url);
  EXPECT_EQ(p.media->shown.back().first.track->art_file, file.string());
  EXPECT_EQ(p.requests_for(url), 1);
}

// While no panel has read the player, nobody would draw a cover: none is
// fetched or decoded (an SVG one would load librsvg and its fonts into the
// program). The first read fetches the playing song's; later songs' follow
// at once, as the panel follows the changes.
TEST(CoverArt, NoCoverIsFetchedUntilAPanelShowsThePlayer) {
  Folder folder;
  CoverProgram p(folder, /*watched=*/false);
  const std::string url = "https://img.test/song.jpg";
  p.app.serve(url, served(jpeg));
  p.play("Song", url);
  EXPECT_FALSE(p.asks_within(std::chrono::milliseconds(300)));
  EXPECT_TRUE(p.app.image_calls().empty());
  EXPECT_FALSE(fs::exists(folder.covers()));
  ASSERT_FALSE(p.media->shown.empty());
  EXPECT_EQ(p.media->shown.back().first.track->art_file, "");

  p.media->watch();
  ASSERT_TRUE(p.until([&] { return p.shown_file(folder.file_of(url).string()); }));
  EXPECT_EQ(p.requests_for(url), 1);

  const std::string next = "https://img.test/next.png";
  p.app.serve(next, served(png));
  p.play("Next", next);
  ASSERT_TRUE(p.until([&] { return p.shown_file(folder.file_of(next).string()); }));
  EXPECT_EQ(p.requests_for(next), 1);
}

// A cover kept from an earlier run shows the moment a panel reads the
// player, without a fetch.
TEST(CoverArt, AKeptCoverShowsWhenAPanelFirstReadsThePlayer) {
  Folder folder;
  const std::string url = "https://img.test/kept.png";
  write_file(folder.file_of(url), png);
  CoverProgram p(folder, /*watched=*/false);
  p.play("Song", url);
  ASSERT_FALSE(p.media->shown.empty());
  EXPECT_EQ(p.media->shown.back().first.track->art_file, "");
  p.media->watch();
  ASSERT_FALSE(p.media->shown.empty());
  ASSERT_TRUE(p.media->shown.back().first.track);
  EXPECT_EQ(p.media->shown.back().first.track->art_file, folder.file_of(url).string());
  EXPECT_TRUE(p.app.web_requests().empty());
}

// Every way a cover can fail: no file, nothing shown, and the address is not
// fetched again when its song comes round.
TEST(CoverArt, AFailedCoverLeavesNoFileAndIsNotFetchedAgain) {
  struct Case {
    const char* what;
    std::string url;
    std::optional<WebAnswer> answer;
    bool codec_fails = false;
  } cases[] = {
      {"larger than 2 MiB", "https://img.test/huge.png", served([] {
         Bytes b = png;
         b.resize((2u << 20) + 1, 'x');
         return b;
       }())},
      {"not a picture", "https://img.test/page", served(bytes_of("<!doctype html><p>Sign in to see this"))},
      {"an error status", "https://img.test/gone.png", served(png, 404)},
      {"a network error", "https://img.test/down.png", failing("http: could not connect")},
      {"unreachable", "https://nowhere.test/a.png", std::nullopt},
      {"a picture the codec refuses", "https://img.test/broken.png", served(png), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    CoverProgram p(folder);
    if (c.answer) p.app.serve(c.url, *c.answer);
    p.app.fail_images(c.codec_fails);
    p.play("Song", c.url);
    // Taken up (a newer song would drop it while it waits its turn)...
    ASSERT_TRUE(p.until([&] { return p.requests_for(c.url) == 1; }));
    if (c.codec_fails) {
      ASSERT_TRUE(p.until([&] { return !p.app.image_calls().empty(); }));
    }
    // ...and done with once the next song's cover is shown: one at a time.
    const std::string next = "https://img.test/next.png";
    p.app.fail_images(false);
    p.app.serve(next, served(png));
    p.play("Next", next);
    ASSERT_TRUE(p.until([&] { return p.shown_file(folder.file_of(next).string()); }));

    EXPECT_FALSE(fs::exists(folder.file_of(c.url)));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.covers()), {}), 1) << "only the next song's cover";
    for (const auto& [s, seeked] : p.media->shown) {
      if (s.track && s.track->title == "Song") {
        EXPECT_EQ(s.track->art_file, "");
      }
    }

    // The song again, then a sure sign the thread has had its chance.
    p.play("Song", c.url);
    const std::string third = "https://img.test/third.png";
    p.app.serve(third, served(png));
    p.play("Third", third);
    ASSERT_TRUE(p.until([&] { return p.shown_file(folder.file_of(third).string()); }));
    EXPECT_EQ(p.requests_for(c.url), 1) << "not fetched again";
  }
}

TEST(CoverArt, ANewerSongsCoverWins) {
  Folder folder;
  CoverProgram p(folder);
  const std::string slow = "https://img.test/slow.png", skipped = "https://img.test/skipped.png",
                    kept = "https://img.test/kept.png", last = "https://img.test/last.png";
  p.app.serve(slow, held(png));
  p.app.serve(skipped, served(png));
  p.app.serve(last, served(jpeg));
  write_file(folder.file_of(kept), shell::testing::FakeApp::fake_png(png, 512));

  p.play("Slow", slow);
  ASSERT_TRUE(p.until([&] { return p.app.web_waiting(slow) == 1; }));
  p.play("Skipped", skipped);  // waits its turn behind the slow one...
  p.play("Kept", kept);        // ...and is dropped for this one, whose cover is kept already
  EXPECT_EQ(p.media->shown.back().first.track->art_file, folder.file_of(kept).string()) << "shown at once";

  // The slow cover arrives after the newer song's: written, never shown.
  p.app.release(slow);
  ASSERT_TRUE(p.until([&] { return fs::exists(folder.file_of(slow)); }));
  p.play("Last", last);
  ASSERT_TRUE(p.until([&] { return p.shown_file(folder.file_of(last).string()); }));
  EXPECT_FALSE(p.shown_file(folder.file_of(slow).string()));
  EXPECT_EQ(p.requests_for(skipped), 0) << "a queued older cover is dropped";
  EXPECT_EQ(p.media->shown.back().first.track->title, "Last");
}

TEST(CoverArt, TheFolderKeepsAbout32FilesAndNeverTheOneInUse) {
  Folder folder;
  CoverProgram p(folder);
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> old;
  for (int i = 0; i < 40; ++i) {
    old.push_back(folder.file_of("https://img.test/old-" + std::to_string(i)));
    write_file(old.back(), png);
    fs::last_write_time(old.back(), now - std::chrono::minutes(100 - i));  // old[0] the oldest
  }
  const fs::path part = folder.covers() / (lumora::cover_file_name("https://img.test/crashed") + ".part");
  write_file(part, png);
  const std::string playing = "https://img.test/playing.png", late = "https://img.test/late.png";
  write_file(folder.file_of(playing), png);
  p.app.serve(late, held(png));

  p.play("Late", late);
  ASSERT_TRUE(p.until([&] { return p.app.web_waiting(late) == 1; }));
  p.play("Playing", playing);
  EXPECT_EQ(p.media->shown.back().first.track->art_file, folder.file_of(playing).string());
  // The cover in use is the oldest of all when the late one is written.
  fs::last_write_time(folder.file_of(playing), now - std::chrono::hours(5));
  p.app.release(late);
  ASSERT_TRUE(p.until([&] { return std::distance(fs::directory_iterator(folder.covers()), {}) <= 32; }));

  EXPECT_EQ(std::distance(fs::directory_iterator(folder.covers()), {}), 32);
  EXPECT_TRUE(fs::exists(folder.file_of(playing))) << "the cover in use stays";
  EXPECT_TRUE(fs::exists(folder.file_of(late))) << "the newest stays";
  EXPECT_FALSE(fs::exists(part)) << "a part left by a crash goes";
  for (int i = 0; i < 40; ++i) EXPECT_EQ(fs::exists(old[i]), i >= 10) << "the oldest go first: " << i;
  EXPECT_FALSE(p.shown_file(folder.file_of(late).string()));
}

// A cover address outside the scope is never asked for, nor decoded; the
// next song's cover still comes.
TEST(CoverArt, ACoverOutOfScopeIsNeverFetched) {
  Folder folder;
  CoverProgram p(folder);
  for (const std::string url : {"http://127.0.0.1:6463/rpc?x=1", "http://localhost:8787/a.png", "file:///etc/passwd"}) {
    p.app.serve(url, served(png));
    p.play("Local " + url, url);
  }
  const std::string next = "https://img.test/next.png";
  p.app.serve(next, served(png));
  p.play("Next", next);
  ASSERT_TRUE(p.until([&] { return p.shown_file(folder.file_of(next).string()); }));
  ASSERT_EQ(p.app.web_requests().size(), 1u);
  EXPECT_EQ(p.app.web_requests()[0].url, next);
  EXPECT_EQ(p.app.image_calls().size(), 1u);
}

#ifndef _WIN32
// The covers folder and the names in it are taken as they are, never
// followed: a link or a FIFO planted there reaches nothing outside, is not
// shown as a cover, and a regular cover is still written beside it.
struct Planted : Folder {
  Planted() {
    outside = path / "outside";
    fs::create_directories(outside);
    victim = outside / "victim.png";
    write_file(victim, bytes_of("not to be touched"));
    old_time = fs::last_write_time(victim) - std::chrono::hours(48);
    fs::last_write_time(victim, old_time);
  }
  // The victim as it was: its bytes and time.
  void expect_untouched() const {
    EXPECT_EQ(read_file(victim), bytes_of("not to be touched"));
    EXPECT_EQ(fs::last_write_time(victim), old_time);
  }
  fs::path outside, victim;
  fs::file_time_type old_time;
};

TEST(CoverArt, ALinkedCoversFolderIsRefused) {
  Planted folder;
  const std::string url = "https://img.test/song.png";
  fs::create_directory_symlink(folder.outside, folder.covers());
  fs::copy_file(folder.victim, folder.outside / lumora::cover_file_name(url));  // "kept" through the link
  CoverProgram p(folder);
  p.app.serve(url, served(png));
  p.play("Song", url);
  ASSERT_TRUE(p.until([&] { return p.requests_for(url) == 1 && !p.app.image_calls().empty(); }));
  // Fetched and decoded, then not written through the link.
  const std::string next = "https://img.test/next.png";
  p.app.serve(next, served(png));
  p.play("Next", next);
  ASSERT_TRUE(p.until([&] { return p.app.image_calls().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.app.run_pending();
  EXPECT_FALSE(p.shown_file(folder.file_of(url).string())) << "a file through the link is no cover";
  EXPECT_FALSE(p.shown_file(folder.file_of(next).string()));
  EXPECT_FALSE(fs::exists(folder.outside / lumora::cover_file_name(next)));
  EXPECT_FALSE(fs::exists(folder.outside / (lumora::cover_file_name(next) + ".part")));
  folder.expect_untouched();
}

TEST(CoverArt, NamesPlantedInTheFolderAreNeitherShownNorFollowed) {
  struct Case {
    const char* what;
    bool part;  // planted as the cover's part file, else as the cover itself
    bool fifo;  // a FIFO, else a link to the victim
  } cases[] = {
      {"the cover linked to a file outside", false, false},
      {"the part file linked to a file outside", true, false},
      {"a FIFO named like the cover", false, true},
      {"a FIFO named like the part file", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Planted folder;
    const std::string url = "https://img.test/song.png";
    fs::create_directories(folder.covers());
    fs::path planted = folder.file_of(url);
    if (c.part) planted += ".part";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      fs::create_symlink(folder.victim, planted);
    }
    CoverProgram p(folder);
    p.app.serve(url, held(png));
    p.play("Song", url);  // a cover "kept" by that name is not shown, and is fetched
    ASSERT_FALSE(p.media->shown.empty());
    EXPECT_EQ(p.media->shown.back().first.track->art_file, "");
    ASSERT_TRUE(p.until([&] { return p.app.web_waiting(url) == 1; }));
    p.app.release(url);
    ASSERT_TRUE(p.until([&] { return p.shown_file(folder.file_of(url).string()); }));
    EXPECT_EQ(fs::symlink_status(folder.file_of(url)).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(folder.file_of(url)), shell::testing::FakeApp::fake_png(png, 512));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(folder.file_of(url)) += ".part")));
    folder.expect_untouched();
  }
}

// Prune removes old regular files and nothing else: links (whatever they
// point at), FIFOs and folders by cover names stay, and so does what links
// point at.
TEST(CoverArt, OnlyTheFoldersOwnRegularFilesArePruned) {
  Planted folder;
  fs::create_directories(folder.covers());
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> old;
  for (int i = 0; i < 40; ++i) {
    old.push_back(folder.file_of("https://img.test/old-" + std::to_string(i)));
    write_file(old.back(), png);
    fs::last_write_time(old.back(), now - std::chrono::minutes(100 - i));
  }
  const fs::path link = folder.covers() / "0000-linked.png", part_link = folder.covers() / "1111.png.part",
                 fifo = folder.covers() / "2222.png", sub = folder.covers() / "3333.png";
  fs::create_symlink(folder.victim, link);
  fs::create_symlink(folder.victim, part_link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(sub);
  write_file(sub / "inside.png", png);

  CoverProgram p(folder);
  const std::string late = "https://img.test/late.png";
  p.app.serve(late, served(png));
  p.play("Late", late);
  ASSERT_TRUE(p.until([&] { return p.shown_file(folder.file_of(late).string()); }));

  std::size_t regular = 0;
  for (const auto& e : fs::directory_iterator(folder.covers())) regular += e.symlink_status().type() == fs::file_type::regular;
  EXPECT_EQ(regular, 32u) << "32 covers; the planted names do not count";
  for (int i = 0; i < 40; ++i) EXPECT_EQ(fs::exists(old[i]), i >= 9) << "the oldest regular files go: " << i;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(part_link));
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::exists(sub / "inside.png"));
  folder.expect_untouched();
}
#endif

}  // namespace
