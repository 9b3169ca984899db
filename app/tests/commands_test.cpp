#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "app_fixture.hpp"
#include "commands.hpp"
#include "lumora/config.hpp"
#include "now_playing.hpp"
#include "presence.hpp"
#include "remote.hpp"
#include "state.hpp"

namespace {

using lumora::testing::Program;
using Kind = shell::CommandError::Kind;

std::string service(const char* path = "/music") { return std::string(lumora::config::service_origin) + path; }

// The service origin with its host changed into something else.
std::string service_variant(const std::string& what) {
  // The parse result is taken without a check, so the configured origin has to be a valid address.
  // The port is written only when the origin names one.
  auto url = *shell::parse_url(lumora::config::service_origin);
  const std::string port = url.port ? ":" + std::to_string(*url.port) : "";
  if (what == "subdomain") return url.scheme + "://cdn." + url.host + port + "/music";
  // Scheme and host stay the same, so only the port can cause the refusal. An origin with port
  // 8787 gives 8788; one without a port gives 0 + 1, that is port 1.
  if (what == "other-port") return url.scheme + "://" + url.host + ":" + std::to_string(url.port.value_or(0) + 1) + "/music";
  return "https://elsewhere.example/music";
}

// Tries 7 commands from 3 window labels on 5 kinds of page: 105 calls, of which the 10 in the
// table are granted. A new grant needs its key there, or its call fails the refusal check.
TEST(Grants, MatrixOfCommandWindowAndPageKind) {
  Program p;
  p.started();
  const std::map<std::string, std::string> pages = {
      {"builtin", p.page("index.html")},
      {"service", service()},
      {"subdomain", service_variant("subdomain")},
      {"other-port", service_variant("other-port")},
      {"other-origin", service_variant("other")},
  };
  // Who may call what; everything else is refused before the handler runs.
  const std::set<std::string> granted = {
      "lm_now/main/builtin",        "lm_now/main/service",     "lm_mini/main/builtin",
      "lm_mini/main/service",       "startup_update/main/builtin", "mini_state/mini/builtin",
      "mini_cmd/mini/builtin",      "shell:app_info/main/builtin", "shell:app_info/mini/builtin",
      "shell:start_drag/mini/builtin",
  };
  // One argument object serves all the commands, so it must satisfy each granted one: an argument
  // error is neither a success nor Kind::failed and would fail the test.
  const char* args = R"({"p":{},"c":"nothing","open":false})";
  for (const char* command :
       {"lm_now", "lm_mini", "startup_update", "mini_state", "mini_cmd", "shell:app_info", "shell:start_drag"}) {
    for (const char* window : {"main", "mini", "other"}) {
      for (const auto& [kind, url] : pages) {
        const std::string key = std::string(command) + "/" + window + "/" + kind;
        auto r = p.app.invoke(window, url, command, args);
        if (granted.count(key)) {
          // A granted call runs; it may still fail (no "mini" window to drag here).
          EXPECT_TRUE(r || r.error().kind == Kind::failed) << key << ": " << r.error().message;
        } else {
          ASSERT_FALSE(r) << key;
          EXPECT_EQ(r.error().kind, Kind::permission) << key;
        }
      }
    }
  }
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(LmNow, StoresTheReportStampedAndCutAndMiniStateReadsIt) {
  Program p;
  p.started();
  auto before = p.app.invoke("mini", p.page("mini.html"), "mini_state");
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["at"], 0);
  EXPECT_EQ((*before)["t"], "");

  // Taken before the call, so that the stamp must lie between t0 and the now_ms() read afterwards.
  // The page's own "at" of 5 would fall far below, and its title of 401 letters must come back as
  // 200.
  const auto t0 = now_ms();
  auto r = p.app.invoke("main", service(), "lm_now",
                        R"({"p":{"on":true,"t":")" + std::string(401, 'x') + R"(","a":"Artist","cur":3.5,"at":5}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->is_null());
  auto state = p.app.invoke("mini", p.page("mini.html"), "mini_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["t"], std::string(200, 'x'));
  EXPECT_EQ((*state)["a"], "Artist");
  EXPECT_EQ((*state)["cur"], 3.5);
  const auto at = (*state)["at"].get<std::int64_t>();
  EXPECT_GE(at, t0);
  EXPECT_LE(at, now_ms());
}

TEST(LmNow, RejectedCallsLeaveTheRecordUnchanged) {
  Program p;
  p.started();
  ASSERT_TRUE(p.app.invoke("main", service(), "lm_now", R"({"p":{"on":true,"t":"Kept"}})"));
  // Duplicate keys at either level, a null flag, a missing or non-object "p", an array at the top
  // and plain non-JSON all count as argument errors. Window and page are granted ones, so a
  // permission error can't hide the result.
  for (const char* bad : {R"({"p":{"t":"a","t":"b"}})", R"({"p":{"on":null}})", R"({})", R"({"p":"x"})",
                          R"({"p":{},"p":{}})", R"([1])", "not json"}) {
    auto r = p.app.invoke("main", service(), "lm_now", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::argument) << bad;
  }
  auto state = p.app.invoke("mini", p.page("mini.html"), "mini_state");
  EXPECT_EQ((*state)["t"], "Kept");
  EXPECT_EQ((*state)["on"], true);
}

// The handlers check the window label themselves too, beyond the grants.
TEST(Commands, WrongWindowDoesNothingAndAnswersNull) {
  Program p;
  p.started();
  std::map<std::string, shell::CommandHandler> handlers;
  // Direct calls skip the grants, which would refuse these windows before the handler's own check
  // could be seen.
  for (auto& c : lumora::page_commands()) handlers[c.name] = c.handler;

  auto r = handlers["lm_now"](p.app, {"mini", p.page("mini.html")}, R"({"p":{"on":true,"t":"Nope"}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(p.app.state<lumora::NowPlayingSlot>()->get().t, "");

  auto m = handlers["mini_cmd"](p.app, {"main", p.page("index.html")}, R"({"c":"next"})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_null());
  EXPECT_TRUE(p.app.fake_window("main")->evals().empty());
}

TEST(MiniCmd, VerbsBecomeRemoteScriptsInTheMainPage) {
  Program p;
  lumora::testing::commands_spaced_out(p);
  p.started();
  for (const char* verb : {"toggle", "next", "prev", "like", "Toggle", "open", "close", "", "toggle "})
    ASSERT_TRUE(p.app.invoke("mini", p.page("mini.html"), "mini_cmd", std::string(R"({"c":")") + verb + "\"}"));
  EXPECT_EQ(p.app.fake_window("main")->evals(),
            (std::vector<std::string>{"window.LMMusic && LMMusic.remote && LMMusic.remote('toggle');",
                                      "window.LMMusic && LMMusic.remote && LMMusic.remote('next');",
                                      "window.LMMusic && LMMusic.remote && LMMusic.remote('prev');",
                                      "window.LMMusic && LMMusic.remote && LMMusic.remote('like');"}));
  for (const char* bad : {R"({})", R"({"c":1})", R"({"c":null})", R"({"c":"next","c":"prev"})"}) {
    auto r = p.app.invoke("mini", p.page("mini.html"), "mini_cmd", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::argument) << bad;
  }
}

TEST(Remote, ExactScriptsAndNothingWithoutAMainWindow) {
  EXPECT_EQ(lumora::remote_command_script("next"), "window.LMMusic && LMMusic.remote && LMMusic.remote('next');");
  EXPECT_EQ(lumora::click_button_script("b-play"),
            "(function(){var b=document.getElementById('b-play');if(b)b.click();})();");
  Program p;  // not started: no main window
  // Without a main window both calls do nothing, and nothing is kept for later: the list checked
  // below holds just the click made after started().
  lumora::send_remote_command(p.app, "toggle");
  lumora::click_page_button(p.app, "b-next");
  p.started();
  lumora::click_page_button(p.app, "b-next");
  EXPECT_EQ(p.app.fake_window("main")->evals(),
            std::vector<std::string>{"(function(){var b=document.getElementById('b-next');if(b)b.click();})();"});
}

TEST(MiniState, ConcurrentReportsAreNeverTorn) {
  Program p;
  p.started();
  auto slot = p.app.state<lumora::NowPlayingSlot>();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      lumora::NowPlaying r;
      // Both fields get the same text, and its length and letter change from round to round ("a",
      // "bb", "ccc"), so a read that mixed two reports would show t and a unequal.
      r.t = r.a = std::string(1 + i % 50, char('a' + i % 26));
      slot->set(r);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto r = slot->get();
    ASSERT_EQ(r.t, r.a);
  }
  stop = true;
  writer.join();
}

}  // namespace

namespace {

TEST(LmNow, OneDiscordMessagePerAcceptedReport) {
  Program p;
  auto channel = lumora::discord::PresenceChannel::make();
  p.app.manage(std::make_shared<lumora::discord::PresenceSender>(channel.sender));
  p.started();
  using Status = lumora::discord::PresenceReceiver::Status;
  // With a wait of zero, a timeout tells that nothing is queued.
  auto next = [&] { return channel.receiver.receive_newest(std::chrono::milliseconds(0)); };

  ASSERT_TRUE(p.app.invoke("main", service(), "lm_now",
                           R"({"p":{"on":true,"discord":true,"playing":true,"app":"1234","t":"Song","a":"Artist","cur":10,"dur":200}})"));
  auto shown = next();
  ASSERT_EQ(shown.status, Status::message);
  ASSERT_TRUE(shown.message);
  EXPECT_EQ(shown.message->client_id, "1234");
  EXPECT_EQ(shown.message->details, "Song");
  EXPECT_EQ(shown.message->state, "Artist");
  // The difference is compared because start and end themselves depend on the real clock; it
  // equals dur, whatever cur is.
  EXPECT_EQ(shown.message->end - shown.message->start, 200);
  EXPECT_EQ(next().status, Status::timeout);

  // A pause is a clear; a refused report and one from another window send nothing.
  ASSERT_TRUE(p.app.invoke("main", service(), "lm_now", R"({"p":{"on":true,"discord":true,"playing":false,"app":"1","t":"x"}})"));
  // A clear is a message without a presence, which is different from no message at all (a
  // timeout).
  auto cleared = next();
  ASSERT_EQ(cleared.status, Status::message);
  EXPECT_FALSE(cleared.message);
  EXPECT_FALSE(p.app.invoke("main", service(), "lm_now", R"({"p":{"on":null}})"));
  std::map<std::string, shell::CommandHandler> handlers;
  for (auto& c : lumora::page_commands()) handlers[c.name] = c.handler;
  (void)handlers["lm_now"](p.app, {"mini", p.page("mini.html")}, R"({"p":{"on":true}})");
  EXPECT_EQ(next().status, Status::timeout);
}

}  // namespace
