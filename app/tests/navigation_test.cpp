#include "navigation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "lumora/config.hpp"
#include "update.hpp"

namespace {

using lumora::testing::Program;

const shell::Url service = *shell::parse_url(lumora::config::service_origin);
const std::string S = service.host;
const std::string P(lumora::config::service_origin);

enum class Outcome { load, browser, command };

// The update action installs on a worker; this waits for it to end.
void wait_for_update_work(shell::App& app) {
  for (int i = 0; i < 5000 && lumora::update_in_flight(app); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(lumora::update_in_flight(app));
}

struct Case {
  std::string url;
  Outcome outcome;
};

TEST(AllowNavigation, RulesInOrder) {
  const Case cases[] = {
      {P + "/music", Outcome::load},                       // the start screen's destination
      {P + "/", Outcome::load},
      {"https://cdn." + S + "/page", Outcome::load},       // every subdomain
      {"https://a.b." + S + "/page", Outcome::load},
      {"https://" + S + ":9443/", Outcome::load},          // the port is not part of the host
      {"http://" + S + "/", Outcome::load},
      {"https://" + std::string(lumora::config::app_pages_host) + "/index.html", Outcome::load},
      {"http://localhost:1234/", Outcome::load},
      {"about:blank", Outcome::load},                      // other schemes are not examined
      {"data:text/html,<p>hi</p>", Outcome::load},
      {"data:text/html,<p>hello world</p>", Outcome::load},
      {"blob:" + P + "/0b6c-11", Outcome::load},
      {"mailto:someone@example.org", Outcome::load},
      {"lumora://lumora.localhost/index.html", Outcome::load},
      {P + "/__app/update", Outcome::command},             // the command address
      {P + "/__app/update?from=banner#x", Outcome::command},
      {"http://" + S + "/__app/update", Outcome::command},
      {"https://" + S + ":9443/__app/update", Outcome::command},
      {"wss://" + S + "/__app/update", Outcome::command},  // scheme not looked at
      {"https://cdn." + S + "/__app/update", Outcome::load},  // a subdomain is not the service's host
      {P + "/__app/update/", Outcome::load},                // final slash: not the command
      {P + "/__APP/update", Outcome::load},
      {"https://elsewhere.example/x?y#z", Outcome::browser},
      {"HTTPS://Elsewhere.Example/Path", Outcome::browser},
      {"https://not" + S + "/", Outcome::browser},
      {"https://" + S + ".evil.example/", Outcome::browser},
      {"http://127.0.0.1:8787/music", Outcome::browser},    // loopback by number is not "localhost"
      {"http://[::1]:8787/music", Outcome::browser},
      {"https://elsewhere.example/__app/update", Outcome::browser},
  };
  for (const auto& c : cases) {
    Program p;
    // With an update waiting, update_action installs it right away (on a
    // worker), so the fake updater's installs count the command runs.
    auto slot = std::make_shared<lumora::PendingUpdate>();
    slot->put({"9.0.0", {'p'}});
    p.app.manage(slot);
    auto url = shell::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    const bool allowed = lumora::allow_navigation(p.app, *url);
    EXPECT_EQ(allowed, c.outcome == Outcome::load) << c.url;
    wait_for_update_work(p.app);
    const auto update_actions = p.app.fake_updater().installs().size();
    EXPECT_EQ(update_actions, c.outcome == Outcome::command ? 1u : 0u) << c.url;
    if (c.outcome == Outcome::browser) {
      EXPECT_EQ(p.app.opened_urls(), std::vector<std::string>{c.url}) << "the whole address, as given";
    } else {
      EXPECT_TRUE(p.app.opened_urls().empty()) << c.url;
    }
  }
}

TEST(AllowNavigation, FailuresKeepTheWindowWhereItIs) {
  Program p;
  p.app.fail_open_url(true);
  EXPECT_FALSE(lumora::allow_navigation(p.app, *shell::parse_url("https://elsewhere.example/")));
  // An update action whose installation fails still never loads the command address.
  auto slot = std::make_shared<lumora::PendingUpdate>();
  slot->put({"9.0.0", {'p'}});
  p.app.manage(slot);
  p.app.fake_updater().fail_install(true);
  EXPECT_FALSE(lumora::allow_navigation(p.app, *shell::parse_url(P + "/__app/update")));
  wait_for_update_work(p.app);
  EXPECT_EQ(p.app.fake_updater().installs().size(), 1u);
  EXPECT_FALSE(p.app.exit_code());
}

}  // namespace
