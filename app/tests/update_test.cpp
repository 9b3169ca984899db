// The update manager on the fake shell: labels, page hooks, the start-up
// answer, the waiting slot and the periodic loop.
#include "update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app_fixture.hpp"
#include "lumora/config.hpp"

namespace {

using lumora::testing::Program;
using namespace std::chrono_literals;

const std::string P(lumora::config::service_origin);
const std::string S = shell::parse_url(P)->host;
const std::string CHECK = "Check for updates";
const std::string CHECKING = "Checking for updates\u2026";
const std::string UP_TO_DATE = "Up to date (version " + std::string(lumora::config::version) + ")";
const std::string NO_UPDATE = "window.LMAppNoUpdate && window.LMAppNoUpdate();";
const std::string FAILED = "window.__lmUpdateFailed && window.__lmUpdateFailed();";

// A clock that records what it is asked to wait, never waits, and ends the
// periodic loop after `rounds` waits of a period; and the periods
// LM_UPDATE_EVERY reads in turn.
struct TestClock {
  shell::StopSignal never_stops;
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::optional<std::string>> periods;  // what LM_UPDATE_EVERY reads, in turn
  std::size_t reads = 0;
  int rounds = 0;

  std::shared_ptr<lumora::Clock> make() {
    auto clock = std::make_shared<lumora::Clock>(lumora::system_clock(never_stops));
    clock->sleep = [this](std::chrono::milliseconds span) {
      std::lock_guard lock(mutex);
      sleeps.push_back(span);
      return span == 900ms || rounds-- > 0;
    };
    return clock;
  }
  std::shared_ptr<lumora::UpdatePeriodSetting> period() {
    return std::make_shared<lumora::UpdatePeriodSetting>(lumora::UpdatePeriodSetting{[this] {
      std::lock_guard lock(mutex);
      const auto i = reads++;
      return periods.empty() ? std::nullopt : periods[std::min(i, periods.size() - 1)];
    }});
  }
  // Registers both, before setup.
  void manage(shell::App& app) {
    app.manage(make());
    app.manage(period());
  }
  // Takes the place of the clock and period registered before.
  void replace(shell::App& app) {
    *app.state<lumora::Clock>() = *make();
    *app.state<lumora::UpdatePeriodSetting>() = *period();
  }
  std::vector<std::chrono::milliseconds> slept() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
};

lumora::ReadyUpdate ready(std::string version, shell::PackageBytes bytes) {
  lumora::ReadyUpdate r;
  r.update.version = std::move(version);
  r.update.current_version = "1.5.3";
  r.package = std::move(bytes);
  return r;
}

template <class F>
bool until(F pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The program asks to end (from whichever thread); the loop takes the request.
bool ends(shell::testing::FakeApp& app, std::chrono::milliseconds limit = 5s) {
  return until(
      [&] {
        app.run_pending();
        return app.exit_code().has_value();
      },
      limit);
}

// The periodic loop as setup runs it, off the event loop, until its clock ends it.
void run_periodic_loop(shell::App& app) {
  std::thread([&app] { lumora::periodic_update_loop(app); }).join();
}

// The program set up with a tray menu holding the "update" item, and a clock
// whose periodic loop ends at once.
struct Manager {
  // Setup makes the tray menu, whose "update" item carries the labels.
  Manager() {
    clock.manage(p.app);
    p.started();
    // The periodic loop started by setup has ended (its clock said so) without checking.
    EXPECT_TRUE(until([&] { return !clock.slept().empty(); }));
  }
  // Both serve the loop first: what workers ask of the page and the tray
  // reaches them there.
  std::string label() {
    p.app.run_pending();
    return p.app.fake_menu_item("update")->text();
  }
  std::vector<std::string> evals() {
    p.app.run_pending();
    return p.app.fake_window("main")->evals();
  }
  shell::testing::FakeUpdater& updater() { return p.app.fake_updater(); }
  void wait_label(const std::string& text) {
    EXPECT_TRUE(until([&] { return label() == text; })) << "label is " << label() << ", not " << text;
  }

  TestClock clock;
  Program p;
};

TEST(UpdateManager, ManualCheckFindingNothing) {
  for (bool fails : {false, true}) {
    Manager m;
    m.updater().fail_check(fails);
    m.updater().hold_checks();
    lumora::update_action(m.p.app);  // returns at once: the check runs on its own thread
    ASSERT_TRUE(until([&] { return m.updater().checks() == 1; }));
    EXPECT_EQ(m.label(), CHECKING);
    EXPECT_NE(m.updater().check_threads()[0], std::this_thread::get_id());
    m.updater().release_checks();
    m.wait_label(UP_TO_DATE);
    ASSERT_TRUE(until([&] { return m.evals().size() == 1; }));
    EXPECT_EQ(m.evals(), std::vector<std::string>{NO_UPDATE});
    ASSERT_TRUE(until([&] { return !lumora::update_in_flight(m.p.app); }));

    // A second activation checks anew and says so.
    m.updater().hold_checks();
    lumora::update_action(m.p.app);
    ASSERT_TRUE(until([&] { return m.updater().checks() == 2; }));
    EXPECT_EQ(m.label(), CHECKING);
    m.updater().release_checks();
    ASSERT_TRUE(until([&] { return m.evals().size() == 2; }));
    EXPECT_EQ(m.label(), UP_TO_DATE);
    EXPECT_TRUE(m.updater().installs().empty());
    EXPECT_FALSE(m.p.app.exit_code());
  }
}

// An exception in the check (out of memory on a large package) is a failed
// check: the tray and the page hear of it, and the next activation runs.
TEST(UpdateManager, AnExceptionInACheckIsAFailedCheck) {
  Manager m;
  m.updater().offer("1.6.0");
  m.updater().throw_in_download(true);
  lumora::update_action(m.p.app);
  m.wait_label(UP_TO_DATE);
  ASSERT_TRUE(until([&] { return m.evals().size() == 1 && !lumora::update_in_flight(m.p.app); }));
  EXPECT_EQ(m.evals(), std::vector<std::string>{NO_UPDATE});
  m.updater().throw_in_download(false);
  lumora::update_action(m.p.app);
  ASSERT_TRUE(ends(m.p.app));
  EXPECT_EQ(m.updater().downloads(), 2);
  EXPECT_EQ(m.updater().installs().size(), 1u);
}

TEST(UpdateManager, ManualCheckInstallsWhatItFinds) {
  Manager m;
  m.updater().offer("1.6.0", {'n', 'e', 'w'});
  lumora::update_action(m.p.app);
  ASSERT_TRUE(ends(m.p.app));
  EXPECT_EQ(m.p.app.exit_code(), 0);
  ASSERT_EQ(m.updater().installs().size(), 1u);
  EXPECT_EQ(m.updater().installs()[0].version, "1.6.0");
  EXPECT_EQ(m.updater().installs()[0].bytes, (shell::PackageBytes{'n', 'e', 'w'}));
  EXPECT_EQ(m.label(), CHECKING);  // the program is ending
  EXPECT_FALSE(lumora::pending_update_version(m.p.app));
}

TEST(UpdateManager, FailedInstallWaitsThenActivationTakesItOut) {
  Manager m;
  m.updater().offer("1.6.0-rc.2");
  m.updater().fail_install(true);
  lumora::update_action(m.p.app);
  m.wait_label("Restart to update (version 1.6.0-rc.2)");
  ASSERT_TRUE(until([&] { return m.evals().size() == 1; }));
  EXPECT_EQ(m.evals()[0], "window.LMAppUpdate && window.LMAppUpdate(\"1.6.0-rc.2\");");
  EXPECT_EQ(lumora::pending_update_version(m.p.app), "1.6.0-rc.2");
  ASSERT_EQ(m.updater().installs().size(), 1u);

  // Waiting: the activation takes the update out of the slot and installs it
  // on a worker, never on the loop. It fails again: the update is dropped, the
  // label stays.
  ASSERT_TRUE(until([&] { return !lumora::update_in_flight(m.p.app); }));
  lumora::update_action(m.p.app);
  ASSERT_TRUE(until([&] { return m.updater().installs().size() == 2u && !lumora::update_in_flight(m.p.app); }));
  EXPECT_NE(m.updater().installs()[1].thread, std::this_thread::get_id());
  EXPECT_EQ(m.updater().checks(), 1);
  EXPECT_FALSE(lumora::pending_update_version(m.p.app));
  EXPECT_EQ(m.label(), "Restart to update (version 1.6.0-rc.2)");
  EXPECT_FALSE(m.p.app.exit_code());

  // The next activation checks anew; this time the installer starts.
  m.updater().fail_install(false);
  lumora::update_action(m.p.app);
  ASSERT_TRUE(ends(m.p.app));
  EXPECT_EQ(m.updater().checks(), 2);
  EXPECT_EQ(m.updater().installs().size(), 3u);
}

TEST(UpdateManager, ActivationWhileWaitingInstallsWithoutChecking) {
  Manager m;
  lumora::notify_update_ready(m.p.app, ready("2.0.0", {'x'}));
  lumora::update_action(m.p.app);
  ASSERT_TRUE(ends(m.p.app));
  ASSERT_EQ(m.updater().installs().size(), 1u);
  EXPECT_NE(m.updater().installs()[0].thread, std::this_thread::get_id()) << "installed on the event loop";
  EXPECT_EQ(m.updater().installs()[0].version, "2.0.0");
  EXPECT_EQ(m.updater().installs()[0].bytes, shell::PackageBytes{'x'});
  EXPECT_EQ(m.updater().checks(), 0);
  EXPECT_EQ(m.p.app.exit_code(), 0);
  EXPECT_FALSE(lumora::pending_update_version(m.p.app));
}

// At most one check or install runs at a time, so overlapping activations can
// never launch two installers: a second "check for updates", a periodic round
// and the start screen's question during a running check start nothing, and
// after an installer has started nothing checks or installs again.
TEST(UpdateManager, OneCheckOrInstallAtATime) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "an update waits" : "nothing waits");
    Manager m;
    m.updater().offer("1.6.0");
    if (waiting) lumora::notify_update_ready(m.p.app, ready("1.6.0", {'w'}));
    m.updater().hold_checks();
    lumora::update_action(m.p.app);
    lumora::update_action(m.p.app);
    if (!waiting) {
      ASSERT_TRUE(until([&] { return m.updater().checks() == 1; }));
      EXPECT_TRUE(lumora::update_in_flight(m.p.app));
      TestClock round;
      round.rounds = 1;
      round.replace(m.p.app);
      run_periodic_loop(m.p.app);
      EXPECT_EQ(*m.p.app.invoke("main", m.p.page("index.html"), "startup_update"), "none");
      m.updater().release_checks();
    }
    ASSERT_TRUE(until([&] { return ends(m.p.app, 0ms) && !lumora::update_in_flight(m.p.app); }));
    lumora::update_action(m.p.app);  // after the installer started
    m.p.app.shutdown();              // joins anything the activations started
    EXPECT_EQ(m.updater().checks(), waiting ? 0 : 1);
    ASSERT_EQ(m.updater().installs().size(), 1u);
    EXPECT_EQ(m.updater().installs()[0].bytes, (waiting ? shell::PackageBytes{'w'} : shell::PackageBytes{'p', 'k', 'g'}));
  }
}

// The program's end stops a check in progress and the 900 ms wait before an
// installation, and nothing is installed afterwards.
TEST(UpdateManager, TheProgramsEndStopsChecksAndPendingInstalls) {
  {
    Manager m;
    m.updater().offer("1.6.0");
    m.updater().hold_checks();
    lumora::update_action(m.p.app);
    ASSERT_TRUE(until([&] { return m.updater().checks() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    m.p.app.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(m.updater().installs().empty());
  }
  {
    // The real clock: the 900 ms wait sleeps on the stop signal.
    Program p;
    p.app.manage(std::make_shared<lumora::PendingUpdate>());
    p.app.fake_updater().offer("1.6.0");
    EXPECT_EQ(*p.app.invoke("main", p.page("index.html"), "startup_update"), "installing");
    p.app.shutdown();
    EXPECT_TRUE(p.app.fake_updater().installs().empty());
    EXPECT_FALSE(p.app.exit_code());
  }
}

// The start screen's question, for each place the main window may be.
TEST(StartupUpdate, AnswersByWhereTheMainWindowIs) {
  const std::string builtin = "lumora://" + std::string(lumora::config::app_pages_host) + "/index.html";
  struct Case {
    std::string where;
    std::string answer;
  } cases[] = {
      {P + "/music", "later"},
      {"https://cdn." + S + "/x", "later"},
      {"http://" + S + ":9443/music?x#y", "later"},
      {builtin, "installing"},                  // still the start screen
      {"http://" + std::string(lumora::config::app_pages_host) + "/index.html", "installing"},
      {"https://not" + S + "/music", "installing"},  // only a text suffix, not a subdomain
      {"https://" + S + ".evil.example/", "installing"},
      {"about:blank", "installing"},
      {"!", "installing"},  // a window that cannot say where it is
  };
  for (const auto& c : cases) {
    Manager m;
    m.updater().offer("1.6.0");
    auto main = m.p.app.fake_window("main");
    if (c.where == "!") {
      main->fail_everything(true);
    } else {
      main->set_url(c.where);
    }
    auto answer = m.p.app.invoke("main", builtin, "startup_update");
    ASSERT_TRUE(answer) << c.where;
    EXPECT_EQ(*answer, c.answer) << c.where;
    EXPECT_NE(m.updater().check_threads().at(0), std::this_thread::get_id()) << "checked on the event loop";
    if (c.answer == "later") {
      EXPECT_EQ(lumora::pending_update_version(m.p.app), "1.6.0");
      EXPECT_EQ(m.label(), "Restart to update (version 1.6.0)");
      EXPECT_EQ(main->evals(), std::vector<std::string>{lumora::update_ready_script("1.6.0")}) << c.where;
      EXPECT_TRUE(m.updater().installs().empty());
    } else {
      ASSERT_TRUE(ends(m.p.app)) << c.where;
      ASSERT_EQ(m.updater().installs().size(), 1u);
      EXPECT_NE(m.updater().installs()[0].thread, std::this_thread::get_id());
      auto slept = m.clock.slept();
      EXPECT_NE(std::find(slept.begin(), slept.end(), 900ms), slept.end()) << "no 900 ms wait before installing";
      EXPECT_FALSE(lumora::pending_update_version(m.p.app));
      EXPECT_EQ(m.label(), CHECK);
    }
  }
}

TEST(StartupUpdate, WithoutAMainWindowInstalls) {
  Program p;
  TestClock clock;
  p.app.manage(clock.make());
  p.app.manage(std::make_shared<lumora::PendingUpdate>());
  p.app.fake_updater().offer("1.6.0");
  auto answer = p.app.invoke("main", p.page("index.html"), "startup_update");
  EXPECT_EQ(*answer, "installing");
  ASSERT_TRUE(ends(p.app));
  EXPECT_EQ(p.app.fake_updater().installs().size(), 1u);
}

TEST(StartupUpdate, NothingAndFailuresAnswerNone) {
  struct Case {
    const char* name;
    std::function<void(shell::testing::FakeUpdater&)> set;
  } cases[] = {
      {"no newer version", [](auto&) {}},
      {"no updater", [](auto& u) { u.offer("1.6.0"); u.fail_build(true); }},
      {"the feed fails", [](auto& u) { u.offer("1.6.0"); u.fail_check(true); }},
      {"the download fails", [](auto& u) { u.offer("1.6.0"); u.fail_download(true); }},
  };
  for (const auto& c : cases) {
    Manager m;
    c.set(m.updater());
    m.p.app.fake_window("main")->set_url(P + "/music");
    auto answer = m.p.app.invoke("main", m.p.page("index.html"), "startup_update");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, "none") << c.name;
    // Nothing visible changes.
    EXPECT_EQ(m.label(), CHECK) << c.name;
    EXPECT_TRUE(m.evals().empty()) << c.name;
    EXPECT_FALSE(lumora::pending_update_version(m.p.app)) << c.name;
  }
  // The settings handed to the updater are the build's own.
  Manager m;
  (void)m.p.app.invoke("main", m.p.page("index.html"), "startup_update");
  auto settings = m.updater().last_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{P + "/downloads/latest.json"});
  EXPECT_EQ(settings->pubkey, lumora::config::update_public_key);
  EXPECT_EQ(settings->install_mode, "quiet");
}

// After "installing", a failed installation drops the update and tells the
// start screen, which then goes on to the service.
TEST(StartupUpdate, FailedInstallationTellsTheStartScreen) {
  Manager m;
  m.updater().offer("1.6.0");
  m.updater().fail_install(true);
  auto answer = m.p.app.invoke("main", m.p.page("index.html"), "startup_update");
  EXPECT_EQ(*answer, "installing");
  ASSERT_TRUE(until([&] { return !m.evals().empty(); }));
  EXPECT_EQ(m.evals(), std::vector<std::string>{FAILED});
  EXPECT_EQ(m.updater().installs().size(), 1u);
  EXPECT_FALSE(lumora::pending_update_version(m.p.app));
  EXPECT_EQ(m.label(), CHECK);
  EXPECT_FALSE(m.p.app.exit_code());
}

// An installer started for a version the program is still below did not take
// (a release whose installer is older than its feed, say): the next start
// offers the update instead of installing it again, so that the program is
// not reinstalled and restarted at every start for ever.
TEST(StartupUpdate, AnInstallerThatDidNotTakeIsOfferedNotStartedAgain) {
  namespace fs = std::filesystem;
  const std::string running(lumora::config::version);
  const std::string pkg_sha256 = "e0ce1a7f3f76d7bfda0ffdae6e0226aa63b3009c4c4a770c321876aecad0a6c1";  // of "pkg"
  struct Case {
    const char* name;
    std::optional<std::string> record;  // the file's content before the start
    std::string answer;
  } cases[] = {
      {"nothing recorded", std::nullopt, "installing"},
      {"this installer for 99.0.0 started before", R"({"version":"99.0.0","sha256":")" + pkg_sha256 + R"("})", "later"},
      {"another 99.0.0 installer started before", R"({"version":"99.0.0","sha256":"00"})", "later"},
      {"one for a newer version started before", R"({"version":"99.0.1","sha256":"00"})", "later"},
      {"this installer started before as 2.0.0", R"({"version":"2.0.0","sha256":")" + pkg_sha256 + R"("})", "later"},
      {"a release newer than the one that did not take", R"({"version":"2.0.0-rc.1","sha256":"00"})", "installing"},
      {"the running version's own installer", R"({"version":")" + running + R"(","sha256":"00"})", "installing"},
      {"an older version's installer", R"({"version":"0.0.1","sha256":"00"})", "installing"},
      {"a damaged record", R"({"version":)", "installing"},
      {"a record without a version", R"({"sha256":"00"})", "installing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::temp_directory_path() / ("lumora-started-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const std::string file = (dir / ".update-started.json").string();
    if (c.record) std::ofstream(file) << *c.record;
    Manager m;
    m.p.app.manage(std::make_shared<lumora::StartedInstallerFile>(lumora::StartedInstallerFile{file}));
    m.updater().offer("99.0.0");
    auto answer = m.p.app.invoke("main", m.p.page("index.html"), "startup_update");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    if (c.answer == "later") {
      // Waiting in the tray, for the user to choose.
      EXPECT_EQ(lumora::pending_update_version(m.p.app), "99.0.0");
      EXPECT_EQ(m.label(), "Restart to update (version 99.0.0)");
      EXPECT_TRUE(m.updater().installs().empty());
    } else {
      ASSERT_TRUE(ends(m.p.app));
      EXPECT_EQ(m.updater().installs().size(), 1u);
      // The installer started is recorded, whole, for the next start, by the
      // installing thread (which the shell joins before the program ends):
      // read once it is done, as a reader holding the file would keep
      // Windows from replacing it.
      EXPECT_TRUE(until([&] { return !lumora::update_in_flight(m.p.app); }));
      auto recorded = shell::read_started_installer(file);
      ASSERT_TRUE(recorded);
      EXPECT_EQ(recorded->version, "99.0.0");
      EXPECT_EQ(recorded->sha256, pkg_sha256);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a temporary file was left";
    }
    fs::remove_all(dir);
  }
}

TEST(StartupUpdate, OnlyTheMainWindowAsks) {
  Manager m;
  m.updater().offer("1.6.0");
  auto answer = m.p.app.invoke("mini", m.p.page("mini.html"), "startup_update");
  ASSERT_FALSE(answer);  // refused by the grants before anything runs
  EXPECT_EQ(m.updater().checks(), 0);
}

TEST(NotifyUpdateReady, TheLaterCallWinsAndTheLabelFollowsTheSlot) {
  Manager m;
  std::thread([&] { lumora::notify_update_ready(m.p.app, ready("1.6.0", {'a'})); }).join();
  std::thread([&] { lumora::notify_update_ready(m.p.app, ready("1.7.0", {'b'})); }).join();
  EXPECT_EQ(lumora::pending_update_version(m.p.app), "1.7.0");
  EXPECT_EQ(m.label(), "Restart to update (version 1.7.0)");
  EXPECT_EQ(m.evals(), (std::vector<std::string>{lumora::update_ready_script("1.6.0"), lumora::update_ready_script("1.7.0")}));

  // Racing calls: whichever pair the slot keeps, the label names it, and the
  // version and bytes stay a pair.
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> go{false};
    auto racer = [&](std::string v, unsigned char b) {
      return std::thread([&, v, b] {
        while (!go) std::this_thread::yield();
        lumora::notify_update_ready(m.p.app, ready(v, {b}));
      });
    };
    auto a = racer("3.0.0-a", 'a'), b = racer("3.0.0-b", 'b');
    go = true;
    a.join();
    b.join();
    const auto kept = lumora::pending_update_version(m.p.app);
    ASSERT_TRUE(kept);
    ASSERT_EQ(m.label(), lumora::restart_label(*kept)) << "round " << round;
    auto taken = m.p.app.state<lumora::PendingUpdate>()->take();
    ASSERT_EQ(taken->package, shell::PackageBytes{static_cast<unsigned char>(kept->back())});
  }
}

TEST(NotifyUpdateReady, QuotesTheVersionForThePage) {
  Manager m;
  lumora::notify_update_ready(m.p.app, ready("1\"); alert(1); (\"\\", {}));
  EXPECT_EQ(m.evals(), std::vector<std::string>{"window.LMAppUpdate && window.LMAppUpdate(\"1\\\"); alert(1); (\\\"\\\\\");"});
}

TEST(UpdatePeriod, EnvironmentValues) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 1800}, {"60", 60}, {"+60", 60}, {"5", 10}, {"0", 10}, {"+0", 10}, {"10", 10},
      {"-60", 1800}, {" 60", 1800}, {"60 ", 1800}, {"60s", 1800}, {"1e3", 1800}, {"", 1800}, {"+", 1800},
      {"++60", 1800}, {"0x10", 1800}, {"٦٠", 1800},  // Arabic-Indic digits are not ASCII digits
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 1800},
      {"000000000000000000000000060", 60},
  };
  for (const auto& [text, period] : cases) EXPECT_EQ(lumora::update_period_seconds(text), period) << text.value_or("unset");
}

TEST(PeriodicLoop, ReadsThePeriodBeforeEveryWaitAndChecksAfterIt) {
  Manager m;  // its own loop has already ended
  TestClock clock;
  clock.periods = {std::nullopt, "60", "+5", "junk"};
  clock.rounds = 4;
  clock.replace(m.p.app);
  m.updater().offer_nothing();
  run_periodic_loop(m.p.app);
  EXPECT_EQ(clock.slept(), (std::vector<std::chrono::milliseconds>{1800s, 60s, 10s, 1800s, 1800s}));
  EXPECT_EQ(m.updater().checks(), 4);  // one after each completed wait
  EXPECT_EQ(m.label(), CHECK);         // nothing found: no visible effect
  EXPECT_TRUE(m.evals().empty());
}

TEST(PeriodicLoop, FindsAnUpdateThenWaitsWithoutChecking) {
  Manager m;
  TestClock clock;
  clock.periods = {"30"};
  clock.rounds = 5;
  clock.replace(m.p.app);
  m.updater().offer("1.6.0");
  run_periodic_loop(m.p.app);
  EXPECT_EQ(m.updater().checks(), 1);  // later rounds find the update waiting
  EXPECT_EQ(m.updater().downloads(), 1);
  EXPECT_EQ(lumora::pending_update_version(m.p.app), "1.6.0");
  EXPECT_EQ(m.label(), "Restart to update (version 1.6.0)");
  EXPECT_EQ(m.evals(), std::vector<std::string>{lumora::update_ready_script("1.6.0")});
  EXPECT_TRUE(m.updater().installs().empty());

  // Once the update is taken out (and its installation failed), checking resumes.
  m.updater().fail_install(true);
  lumora::update_action(m.p.app);
  ASSERT_TRUE(until([&] { return m.updater().installs().size() == 1u && !lumora::update_in_flight(m.p.app); }));
  clock.rounds = 1;
  run_periodic_loop(m.p.app);
  EXPECT_EQ(m.updater().checks(), 2);
}

// Where the package manager updates the program (Linux), every way in only
// names the newer version: nothing is downloaded, waits, restarts or installs,
// and the pages hear of no update to install.
TEST(NothingInstallsHere, EveryWayInOnlyNamesTheVersion) {
  const std::string AVAILABLE = "Version 1.6.0 is available";
  enum Way { manual, start_screen, periodic };
  for (Way way : {manual, start_screen, periodic}) {
    SCOPED_TRACE(way == manual ? "manual" : way == start_screen ? "start screen" : "periodic");
    Manager m;
    m.updater().set_installs(false);
    m.updater().offer("1.6.0");
    TestClock clock;
    clock.rounds = 3;
    if (way == periodic) clock.replace(m.p.app);
    switch (way) {
      case manual:
        lumora::update_action(m.p.app);
        break;
      case start_screen:
        EXPECT_EQ(*m.p.app.invoke("main", m.p.page("index.html"), "startup_update"), "none");
        break;
      case periodic:
        run_periodic_loop(m.p.app);
        EXPECT_EQ(m.updater().checks(), 3);  // nothing waits, so every round looks again
        break;
    }
    m.wait_label(AVAILABLE);
    ASSERT_TRUE(until([&] { return !lumora::update_in_flight(m.p.app); }));
    EXPECT_EQ(m.updater().downloads(), 0);
    EXPECT_TRUE(m.updater().installs().empty());
    EXPECT_FALSE(lumora::pending_update_version(m.p.app));
    EXPECT_TRUE(m.evals().empty());
    EXPECT_FALSE(m.p.app.exit_code());

    // Clicking the item looks again and tells the outcome, whatever it is.
    m.updater().offer("1.7.0");
    lumora::update_action(m.p.app);
    m.wait_label("Version 1.7.0 is available");
    ASSERT_TRUE(until([&] { return !lumora::update_in_flight(m.p.app); }));
    m.updater().offer_nothing();
    lumora::update_action(m.p.app);
    m.wait_label(UP_TO_DATE);
    ASSERT_TRUE(until([&] { return m.evals().size() == 1; }));
    EXPECT_EQ(m.evals(), std::vector<std::string>{NO_UPDATE});
    EXPECT_EQ(m.updater().downloads(), 0);
    EXPECT_TRUE(m.updater().installs().empty());
    EXPECT_FALSE(m.p.app.exit_code());
  }
}

}  // namespace
