// How page calls travel: the message codec, where the caller's address comes
// from, frames, replaced documents; and the other rules the backends share
// (opener schemes, webview queue, the last window, engine arguments).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "../src/common/bridge_transport.hpp"
#include "../src/common/opener.hpp"
#include "../src/common/profile.hpp"
#include "../src/common/window_registry.hpp"
#include "fake_app.hpp"

namespace {

using shell::MessageSource;
using shell::testing::FakeApp;

// The plan has no pages and sets no window event handler; a test that needs more adds it to the
// result before building the app.
shell::ShellSpec plan_with(std::vector<shell::Command> commands, std::vector<shell::Grant> grants) {
  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.desktop"};
  plan.app_pages_host = "lumora.localhost";
  plan.commands = std::move(commands);
  plan.grants = std::move(grants);
  return plan;
}

// Answers with the window's label and the caller's address joined by a blank, so a test can read
// from the reply which address the bridge gave the handler.
shell::Command whoami() {
  return {"whoami", [](shell::App&, const shell::Caller& c, std::string_view) -> shell::CommandResult {
            return shell::Json(c.window + " " + c.url);
          }};
}

struct Window {
  FakeApp app{plan_with({whoami()}, {{"whoami", "main", false, "https://svc.example"}})};
  Window() {
    shell::WindowOptions o;
    o.label = "main";
    o.url = "https://svc.example/music";
    (void)app.create_window(o);
  }
};

TEST(BridgeCodec, DecodesCallsAndOpensAndRefusesTheRest) {
  // A call is wrapped twice. decode_bridge_message opens the outer message and yields the call as
  // text along with the origin it claims; decode_bridge_call then parses that text into id,
  // command and arguments.
  auto call = shell::decode_bridge_message(shell::encode_bridge_call(7, "lm_now", R"({"p":1})", "https://svc.example"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kind, shell::BridgeMessage::Kind::call);
  EXPECT_EQ(call->call, R"({"id":7,"cmd":"lm_now","args":{"p":1}})") << "the text bridge_page.js writes";
  EXPECT_EQ(call->origin, "https://svc.example");
  auto read = shell::decode_bridge_call(call->call);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, 7u);
  EXPECT_EQ(read->command, "lm_now");
  EXPECT_EQ(read->args, R"({"p":1})");

  auto open = shell::decode_bridge_message(R"({"kind":"open","url":"mailto:a@b.example"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, shell::BridgeMessage::Kind::open);
  EXPECT_EQ(open->url, "mailto:a@b.example");

  // The message around the call (on WebView2 a page can post one itself).
  for (const char* bad : {"", "[]", "not json", R"({"kind":"call"})", R"({"kind":"call","call":{"id":1,"cmd":"x","args":{}}})",
                          R"({"kind":"call","call":"{}","call":"{}"})", R"({"kind":"open"})", R"({"kind":"shout","id":1})"})
    EXPECT_FALSE(shell::decode_bridge_message(bad)) << bad;
}

// Each call text as the shell reads it, through a window's bridge: run, answered
// with an argument error for its id (and not run), or dropped unanswered
// because no id in it can be trusted. The forwarders pass the text on as the
// page wrote it, so these are what a page's script can send on either engine.
TEST(PageBridge, EachCallTextIsReadAsThePageSentIt) {
  // too_large: answered unread with the size error for its id.
  enum Outcome { runs, argument, dropped, too_large };
  struct Case {
    const char* text;
    Outcome outcome;
    std::uint64_t id;       // the answer's, when answered
    const char* seen = "";  // the arguments the handler gets, when it runs
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"echo","args":{"x":[1,"two"],"y":null}})", runs, 1, R"({"x":[1,"two"],"y":null})"},
      {R"({"args":{},"cmd":"echo","id":2})", runs, 2, "{}"},
      {R"({"id":0,"cmd":"echo","args":[1]})", runs, 0, "[1]"},
      {R"({"id":18446744073709551615,"cmd":"echo","args":{}})", runs, 18446744073709551615u, "{}"},
      // Written again from the parsed value: the same values, in the page's order.
      {R"( {"id":3,"cmd":"echo","args":{"id":99,"n":0.1,"e":1e300,"s":"\u00e9\ud83c\udfb5"}} )", runs, 3,
       "{\"id\":99,\"n\":0.1,\"e\":1e+300,\"s\":\"\u00e9\U0001F3B5\"}"},
      // A key given twice, which a parse and re-encode on the way would have
      // settled silently (the forwarders used to keep the last one).
      {R"({"id":10,"cmd":"echo","args":{"x":1,"x":2}})", argument, 10},
      {R"({"id":11,"cmd":"echo","args":{"p":{"t":"a","t":"b"}}})", argument, 11},
      {R"({"id":12,"cmd":"echo","args":{},"cmd":"secret"})", argument, 12},
      {R"({"id":13,"cmd":5,"args":{}})", argument, 13},
      {R"({"id":14,"cmd":"echo"})", argument, 14},
      {R"({"id":15,"cmd":"echo","args":{},"extra":1})", argument, 15},
      // JSON.stringify writes a lone surrogate as an escape no strict parser takes.
      {R"({"id":16,"cmd":"echo","args":{"t":"\ud800"}})", argument, 16},
      {R"({"id":17,"cmd":"echo","args":{}} {})", argument, 17},
      {R"({"id":18,"cmd":"echo","args":{)", argument, 18},
      {"", dropped, 0},
      {"not json", dropped, 0},
      {"[]", dropped, 0},
      {R"([{"id":1,"cmd":"echo","args":{}}])", dropped, 0},
      {R"({"cmd":"echo","args":{}})", dropped, 0},
      {R"({"cmd":"echo","args":{"id":4}})", dropped, 0},
      {R"({"id":-1,"cmd":"echo","args":{}})", dropped, 0},
      {R"({"id":1.5,"cmd":"echo","args":{}})", dropped, 0},
      {R"({"id":2.0,"cmd":"echo","args":{}})", dropped, 0},
      {R"({"id":"5","cmd":"echo","args":{}})", dropped, 0},
      {R"({"id":null,"cmd":"echo","args":{}})", dropped, 0},
      {R"({"id":[5],"cmd":"echo","args":{}})", dropped, 0},
      {R"({"id":18446744073709551616,"cmd":"echo","args":{}})", dropped, 0},
      {R"({"id":5,"id":6,"cmd":"echo","args":{}})", dropped, 0},
      {R"({"cmd":"echo",,"id":5,"args":{}})", dropped, 0},
  };
  std::vector<std::string> seen;
  shell::Command echo{"echo", [&](shell::App&, const shell::Caller&, std::string_view args) -> shell::CommandResult {
                        seen.emplace_back(args);
                        return shell::Json("ran");
                      }};
  FakeApp app(plan_with({echo}, {{"echo", "main", false, "https://svc.example"}}));
  shell::WindowOptions o;
  o.label = "main";
  o.url = "https://svc.example/music";
  ASSERT_TRUE(app.create_window(o));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    seen.clear();
    std::vector<std::string> replies;
    auto posted = app.post_message("main", MessageSource{"https://svc.example/music", true},
                                   shell::encode_bridge_message(c.text, "https://svc.example"),
                                   [&](std::string r) { replies.push_back(std::move(r)); });
    if (c.outcome == too_large) {
      EXPECT_FALSE(posted);
      ASSERT_EQ(replies.size(), 1u);
      posted = std::string();
    } else if (c.outcome == dropped) {
      EXPECT_FALSE(posted);
      EXPECT_TRUE(replies.empty());
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_TRUE(posted) << posted.error().message;
    ASSERT_EQ(replies.size(), 1u);
    auto answer = shell::decode_bridge_reply(replies[0]);
    ASSERT_TRUE(answer) << replies[0];
    EXPECT_EQ(answer->id, c.id);
    if (c.outcome == runs) {
      ASSERT_TRUE(answer->result) << replies[0];
      EXPECT_EQ(*answer->result, "ran");
      EXPECT_EQ(seen, std::vector<std::string>{c.seen});
    } else {
      ASSERT_FALSE(answer->result);
      EXPECT_EQ(answer->result.error().kind, shell::CommandError::Kind::argument);
      EXPECT_TRUE(seen.empty());
    }
  }

  // A replaced document's malformed call is not answered either.
  std::vector<std::string> replies;
  EXPECT_FALSE(app.post_message("main", MessageSource{"https://other.example/", true},
                                shell::encode_bridge_message(R"({"id":20,"cmd":5,"args":{}})", "https://svc.example"),
                                [&](std::string r) { replies.push_back(std::move(r)); }));
  EXPECT_TRUE(replies.empty());
}

// A page's message is read on the event loop: one too large is refused
// before it is parsed, an object with more keys than the shell takes (Json's
// ordered map scans its keys) is refused as it is read, and so is a value
// nested deeper than the shell takes (writing the arguments again recurses
// once a level: 120 000 levels overflow the loop thread's stack). What a page
// may send, on either engine (WebView2 lets any top document post the whole
// message). Each case prints the loop time it took.
TEST(PageBridge, HugeCrowdedOrDeepMessagesAreRefusedBeforeTheyAreBuilt) {
  auto object_of = [](std::size_t keys) {
    std::string o = "{";
    for (std::size_t i = 0; i < keys; ++i) o += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return o + "}";
  };
  auto call_with = [](const std::string& args) { return R"({"id":5,"cmd":"echo","args":)" + args + "}"; };
  // A well-formed message whose outer object carries `keys` extra members.
  auto crowded_message = [&](std::size_t keys) {
    std::string m = shell::encode_bridge_message(call_with("{}"), "https://svc.example");
    m.pop_back();
    for (std::size_t i = 0; i < keys; ++i) m += ",\"k" + std::to_string(i) + "\":0";
    return m + "}";
  };
  // A call whose message is exactly `size` bytes, padded in a string.
  auto message_of_size = [&](std::size_t size) {
    const std::size_t bare = shell::encode_bridge_message(call_with(R"({"s":""})"), "https://svc.example").size();
    return shell::encode_bridge_message(call_with(R"({"s":")" + std::string(size - bare, 'a') + R"("})"),
                                        "https://svc.example");
  };
  // Arrays `depth` levels deep.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A well-formed message whose outer object carries a member `depth` levels deep.
  auto deep_message = [&](std::size_t depth) {
    std::string m = shell::encode_bridge_message(call_with("{}"), "https://svc.example");
    m.pop_back();
    return m + ",\"x\":" + nested(depth) + "}";
  };
  // too_large: answered unread with the size error for its id.
  enum Outcome { runs, argument, dropped, too_large };
  struct Case {
    const char* what;
    std::string message;
    Outcome outcome;
    bool timed = false;  // a 200 000-key message: held to the loop-time bound below
  };
  // The call object is the first level, its arguments the second.
  const std::size_t depth = shell::max_json_depth;
  const std::vector<Case> cases = {
      {"200 000 keys in the arguments", shell::encode_bridge_message(call_with(object_of(200000)), "https://svc.example"),
       too_large, true},
      {"200 000 keys around the call", crowded_message(200000), too_large, true},
      {"8 MiB in a string", message_of_size(8 << 20), too_large, true},
      {"8 MiB not written by the forwarders", std::string(8 << 20, ' '), dropped, true},
      {"arguments nested 120 000 deep", shell::encode_bridge_message(call_with(nested(120000)), "https://svc.example"),
       argument},
      {"a member nested 120 000 deep around the call", deep_message(120000), dropped},
      {"arguments one level too deep", shell::encode_bridge_message(call_with(nested(depth)), "https://svc.example"),
       argument},
      {"arguments as deep as allowed", shell::encode_bridge_message(call_with(nested(depth - 1)), "https://svc.example"),
       runs},
      {"a member one level too deep around the call", deep_message(depth), dropped},
      {"a member as deep as allowed around the call", deep_message(depth - 1), runs},
      {"one byte over the limit", message_of_size(shell::max_message_size + 1), too_large},
      {"at the limit", message_of_size(shell::max_message_size), runs},
      {"arguments with one key too many", shell::encode_bridge_message(call_with(object_of(shell::max_object_keys + 1)),
                                                                     "https://svc.example"),
       argument},
      {"a nested object with one key too many",
       shell::encode_bridge_message(call_with(R"({"p":)" + object_of(shell::max_object_keys + 1) + "}"),
                                    "https://svc.example"),
       argument},
      {"arguments with as many keys as allowed",
       shell::encode_bridge_message(call_with(object_of(shell::max_object_keys)), "https://svc.example"), runs},
      {"the message with one key too many", crowded_message(shell::max_object_keys), dropped},
  };
  int ran = 0;
  shell::Command echo{"echo", [&](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
                        ++ran;
                        return shell::Json("ran");
                      }};
  FakeApp app(plan_with({echo}, {{"echo", "main", false, "https://svc.example"}}));
  shell::WindowOptions o;
  o.label = "main";
  o.url = "https://svc.example/music";
  ASSERT_TRUE(app.create_window(o));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ran = 0;
    std::vector<std::string> replies;
    const auto start = std::chrono::steady_clock::now();
    auto posted = app.post_message("main", MessageSource{"https://svc.example/music", true}, c.message,
                                   [&](std::string r) { replies.push_back(std::move(r)); });
    app.settle();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %-46s %7zu bytes %9.2f ms of loop time\n", c.what, c.message.size(), ms);
    // Generous: refused unbuilt, such a message takes well under a millisecond
    // even with the sanitizers; built, minutes.
    if (c.timed) {
      EXPECT_LT(ms, 100.0);
    }
    if (c.outcome == too_large) {
      EXPECT_FALSE(posted);
      ASSERT_EQ(replies.size(), 1u);
      posted = std::string();
    } else if (c.outcome == dropped) {
      EXPECT_FALSE(posted);
      EXPECT_TRUE(replies.empty());
      EXPECT_EQ(ran, 0);
      continue;
    }
    ASSERT_TRUE(posted) << posted.error().message;
    ASSERT_EQ(replies.size(), 1u);
    auto answer = shell::decode_bridge_reply(replies[0]);
    ASSERT_TRUE(answer) << replies[0];
    EXPECT_EQ(answer->id, 5u);
    EXPECT_EQ(ran, c.outcome == runs ? 1 : 0);
    if (c.outcome == too_large) {
      ASSERT_FALSE(answer->result);
      EXPECT_EQ(answer->result.error().message, "the call is larger than 256 KiB");
    } else if (c.outcome == runs) {
      EXPECT_TRUE(answer->result) << replies[0];
    } else {
      ASSERT_FALSE(answer->result);
      EXPECT_EQ(answer->result.error().kind, shell::CommandError::Kind::argument);
    }
  }
}

// What the shell reads of a message it refuses unread: the forwarders' own
// opening, and nothing from anything else.
TEST(BridgeCodec, TheHeadOfACallMessageNamesItsOriginAndIdOrNothing) {
  struct Case {
    const char* what;
    std::string message;
    std::optional<std::uint64_t> id;  // with origin https://svc.example
  };
  const std::string origin = "https://svc.example";
  const std::string big(shell::max_message_size * 2, 'a');
  const std::vector<Case> cases = {
      {"as the forwarders write it", shell::encode_bridge_call(7, "lm_now", R"({"s":")" + big + R"("})", origin), 7},
      {"the largest id a page can write", shell::encode_bridge_call(9007199254740991, "x", "{}", origin),
       9007199254740991},
      {"id 0", shell::encode_bridge_call(0, "x", "{}", origin), 0},
      {"seventeen digits", shell::encode_bridge_message(R"({"id":12345678901234567,"cmd":"x","args":{}})", origin),
       std::nullopt},
      {"a leading zero", shell::encode_bridge_message(R"({"id":07,"cmd":"x","args":{}})", origin), std::nullopt},
      {"a fraction", shell::encode_bridge_message(R"({"id":1.5,"cmd":"x","args":{}})", origin), std::nullopt},
      {"the id not first", shell::encode_bridge_message(R"({"cmd":"x","id":7,"args":{}})", origin), std::nullopt},
      {"no more than the id", shell::encode_bridge_message(R"({"id":7)", origin), std::nullopt},
      {"another member order", R"({"kind":"call","call":"{\"id\":7,\"cmd\":\"x\"}","origin":"https://svc.example"})",
       std::nullopt},
      {"an open", R"({"kind":"open","url":"mailto:a@b.example"})", std::nullopt},
      {"an escape in the origin", shell::encode_bridge_call(7, "x", "{}", "https://svc.example\""), std::nullopt},
      {"the id past the bytes read", shell::encode_bridge_call(7, "x", "{}", "https://" + std::string(600, 'a')),
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto head = shell::peek_call_head(c.message);
    ASSERT_EQ(head.has_value(), c.id.has_value());
    if (!head) continue;
    EXPECT_EQ(head->id, *c.id);
    EXPECT_EQ(head->origin, origin);
  }
}

// A page over its window's rate gets an error for each call it makes too
// many, read from the call's first bytes only, and its share back with time.
TEST(PageBridge, CallsOverTheWindowsRateAreAnsweredUnreadUntilTheBucketRefills) {
  using namespace std::chrono_literals;
  int ran = 0;
  shell::Command echo{"echo", [&](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
                        ++ran;
                        return shell::Json("ran");
                      }};
  FakeApp app(plan_with({echo}, {{"echo", "main", false, "https://svc.example"}}));
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  shell::PageBridge bridge([&] { return now; });
  const MessageSource source{"https://svc.example/music", true};
  std::vector<std::string> replies;
  // Calls `n` messages; returns how many were refused for the rate.
  auto send = [&](int n, const std::string& message) {
    int refused = 0;
    for (int i = 0; i < n; ++i) {
      replies.clear();
      auto received = bridge.receive(app, app.bridge(), "main", source, message,
                                     [&](std::string r) { replies.push_back(std::move(r)); });
      EXPECT_EQ(replies.size(), 1u);
      if (received) continue;
      ++refused;
      auto answer = shell::decode_bridge_reply(replies.at(0));
      EXPECT_TRUE(answer && answer->id == 3 && !answer->result &&
                  answer->result.error().message == shell::too_many_error)
          << replies.at(0);
    }
    return refused;
  };
  const std::string small = shell::encode_bridge_call(3, "echo", "{}", "https://svc.example");
  EXPECT_EQ(send(250, small), 50) << "a burst of 200";
  EXPECT_EQ(ran, 200);
  now += 100ms;
  EXPECT_EQ(send(11, small), 1) << "100 a second";
  now += 1h;
  EXPECT_EQ(send(201, small), 1) << "never more than a burst saved up";
  now -= 1s;
  EXPECT_EQ(send(1, small), 1) << "a clock that goes back gives nothing";

  // Bytes: the largest message, 8 at once, then one each quarter second.
  now += 1h;
  const std::size_t bare = shell::encode_bridge_call(3, "echo", R"({"s":""})", "https://svc.example").size();
  const std::string full = shell::encode_bridge_call(
      3, "echo", R"({"s":")" + std::string(shell::max_message_size - bare, 'a') + R"("})", "https://svc.example");
  ASSERT_EQ(full.size(), shell::max_message_size);
  ran = 0;
  EXPECT_EQ(send(9, full), 1);
  EXPECT_EQ(ran, 8);
  now += 250ms;
  EXPECT_EQ(send(2, full), 1);
  // Refused unread: a flood of the largest messages costs the loop next to nothing.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(10000, full), 10000);
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_LT(spent, 2s) << "read whole, 10 000 of them take minutes";
  // The refused ones cost the calls bucket nothing: 10 ms of bytes later,
  // a hundred small calls still go.
  now += 10ms;
  EXPECT_EQ(send(100, small), 0);
}

TEST(BridgeCodec, RepliesCarryTheIdAndTheErrorKind) {
  // The members are given as b, then a, so a codec that sorted its keys would be caught by the
  // dump below.
  auto ok = shell::decode_bridge_reply(shell::encode_bridge_reply(3, shell::Json::object({{"b", 1}, {"a", 2}})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 3u);
  ASSERT_TRUE(ok->result);
  EXPECT_EQ(ok->result->dump(), R"({"b":1,"a":2})") << "members stay in the handler's order";

  using Kind = shell::CommandError::Kind;
  // Each kind has to survive the trip as itself, since the page tells a refused permission from a
  // bad argument by it. The message is only required to contain the handler's text, not to equal
  // it.
  for (Kind kind : {Kind::permission, Kind::argument, Kind::unknown, Kind::failed}) {
    shell::CommandResult r = shell::Unexpected<shell::CommandError>{{kind, "why"}};
    auto back = shell::decode_bridge_reply(shell::encode_bridge_reply(4, r));
    ASSERT_TRUE(back);
    ASSERT_FALSE(back->result);
    EXPECT_EQ(back->result.error().kind, kind);
    EXPECT_NE(back->result.error().message.find("why"), std::string::npos);
  }
}

TEST(PageBridge, TheCallerIsTheEnginesAddressNeverTheMessages) {
  Window w;
  std::string reply;
  // The message names the right origin, but a different path: the handler
  // sees the engine's address.
  auto posted = w.app.post_message("main", MessageSource{"https://svc.example/music?x", true},
                                   shell::encode_bridge_call(1, "whoami", "{}", "https://svc.example"),
                                   [&](std::string r) { reply = std::move(r); });
  ASSERT_TRUE(posted) << posted.error().message;
  auto answer = shell::decode_bridge_reply(reply);
  ASSERT_TRUE(answer && answer->result);
  // The ?x is found only in the engine's address, so its presence shows where the caller's address
  // was taken from.
  EXPECT_EQ(*answer->result, "main https://svc.example/music?x");

  // A page that claims the service's origin while the engine shows another
  // document is not believed, and gets no grant.
  reply.clear();
  // The claimed origin would hold the grant, but it does not match the document the engine
  // reports. The message fails in post_message and no reply is sent, not even a permission error.
  posted = w.app.post_message("main", MessageSource{"https://evil.example/", true},
                              shell::encode_bridge_call(2, "whoami", "{}", "https://svc.example"),
                              [&](std::string r) { reply = std::move(r); });
  EXPECT_FALSE(posted);
  EXPECT_TRUE(reply.empty());

  // Its own origin, honestly named: the grant table refuses it.
  posted = w.app.post_message("main", MessageSource{"https://evil.example/", true},
                              shell::encode_bridge_call(3, "whoami", "{}", "https://evil.example"),
                              [&](std::string r) { reply = std::move(r); });
  // Success here means that the message was read and answered, not that the command was allowed.
  // Claim and address agree, so the call gets as far as the grant table, and the refusal comes
  // back as a reply.
  ASSERT_TRUE(posted);
  answer = shell::decode_bridge_reply(reply);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->result);
  EXPECT_EQ(answer->result.error().kind, shell::CommandError::Kind::permission);
}

TEST(PageBridge, FramesHaveNoBridge) {
  // WebView2 reports a frame's message with the frame's address; WebKitGTK
  // never delivers one (the bridge is injected into the top frame only).
  Window w;
  bool replied = false;
  // The second field of the source tells whether the message came from the top document. The frame
  // shares the granted origin and claims it correctly, so this flag alone causes the refusal.
  auto posted = w.app.post_message("main", MessageSource{"https://svc.example/frame.html", false},
                                   shell::encode_bridge_call(1, "whoami", "{}", "https://svc.example"),
                                   [&](std::string) { replied = true; });
  EXPECT_FALSE(posted);
  EXPECT_FALSE(replied);
}

TEST(PageBridge, AnAnswerForAReplacedDocumentIsDropped) {
  std::atomic<bool> release{false};
  // The handler blocks until the test sets release, which keeps the call open while the document
  // is replaced. The true at the end makes it run apart from the caller; otherwise post_message
  // below would wait for a release that is only set after it returns.
  shell::Command slow{"slow",
                      [&](shell::App&, const shell::Caller&, std::string_view) -> shell::CommandResult {
                        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        return shell::Json("late");
                      },
                      true};
  FakeApp app(plan_with({slow}, {{"slow", "main", false, "https://svc.example"}}));
  shell::WindowOptions o;
  o.label = "main";
  o.url = "https://svc.example/music";
  ASSERT_TRUE(app.create_window(o));
  int replies = 0;
  auto send = [&](std::string) { ++replies; };
  const auto call = shell::encode_bridge_call(1, "slow", "{}", "https://svc.example");
  ASSERT_TRUE(app.post_message("main", MessageSource{"https://svc.example/music", true}, call, send));
  // The new document has the same address as the old one, so comparing addresses could not tell
  // them apart. The commit must come before release is set, or the answer might be delivered while
  // the old document is still there.
  app.fake_window("main")->commit_document("https://svc.example/music");  // a reload
  release = true;
  app.settle();
  EXPECT_EQ(replies, 0) << "the reloaded page must not get the old page's answer";

  // The same call from the document that stays is answered.
  ASSERT_TRUE(app.post_message("main", MessageSource{"https://svc.example/music", true}, call, send));
  app.settle();
  EXPECT_EQ(replies, 1);
}

TEST(Opener, TakesWebMailAndPhoneAddressesFromTrustedClicksOnly) {
  FakeApp app(plan_with({}, {}));
  for (const char* url : {"https://a.example/", "http://a.example/", "mailto:x@a.example", "tel:+4912345"})
    EXPECT_TRUE(shell::open_from_click(app, url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "lumora://lumora.localhost/"})
    EXPECT_FALSE(shell::open_from_click(app, url)) << url;
  // Four addresses were accepted above, and the four refused ones must leave no trace in the list.
  EXPECT_EQ(app.opened_urls().size(), 4u);
  EXPECT_EQ(shell::opener_schemes_script(), R"(["http:","https:","mailto:","tel:"])");
  // The opener takes https as well, but handled_by_system is true only for the schemes that go to
  // another program, here mail and phone.
  EXPECT_TRUE(shell::handled_by_system("mailto"));
  EXPECT_TRUE(shell::handled_by_system("tel"));
  EXPECT_FALSE(shell::handled_by_system("https"));

  // The same through a window's bridge, as the click watcher sends it.
  shell::WindowOptions o;
  o.label = "main";
  o.url = "https://svc.example/";
  ASSERT_TRUE(app.create_window(o));
  std::string reply;
  // An open message carries no origin and needs no grant, as the plan has none. Its reply is the
  // bare text null, without an id, unlike the reply to a call.
  ASSERT_TRUE(app.post_message("main", MessageSource{"https://svc.example/", true},
                               R"({"kind":"open","url":"tel:+4912345"})", [&](std::string r) { reply = r; }));
  EXPECT_EQ(reply, "null");
  EXPECT_EQ(app.opened_urls().back(), "tel:+4912345");

  // From the page's own world (WebView2's) a page could send it unclicked.
  reply.clear();
  // The third field of the source is false here and left at its default in the other tests. An
  // https address is one the opener accepts, so the refusal comes from where the message was sent
  // and not from the scheme.
  EXPECT_FALSE(app.post_message("main", MessageSource{"https://svc.example/", true, false},
                                R"({"kind":"open","url":"https://elsewhere.example/"})",
                                [&](std::string r) { reply = r; }));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(app.opened_urls().back(), "tel:+4912345");
}

TEST(Webview, ScriptsAndStepsWaitForTheWebviewInOrderAndGoWithAFailure) {
  std::vector<shell::WindowEvent::Kind> events;
  auto plan = plan_with({}, {});
  plan.on_window_event = [&](shell::App&, shell::Window&, shell::WindowEvent& e) { events.push_back(e.kind); };
  FakeApp app(std::move(plan));
  // Both windows take the same steps and differ only in how the webview ends up, so the success
  // and failure paths are checked against the same queue.
  for (bool ok : {true, false}) {
    shell::WindowOptions o;
    o.label = ok ? "good" : "bad";
    o.url = "index.html";
    auto made = app.create_window(o);
    ASSERT_TRUE(made);
    auto w = app.fake_window(o.label);
    // Must come before the first eval, so that the webview counts as not ready yet and the scripts
    // and the step are queued.
    w->hold_webview();
    std::vector<std::string> order;
    ASSERT_TRUE((*made)->eval("one"));
    ASSERT_TRUE((*made)->with_webview([&](shell::NativeWebview) { order.push_back("step"); }));
    ASSERT_TRUE((*made)->eval("two"));
    EXPECT_TRUE(w->evals().empty());
    EXPECT_EQ(*(*made)->url(), app.builtin_url("index.html")) << "the start address until a page commits";
    // Ends the wait: on success the queue runs in the order it was filled, so evals() shows "one"
    // before "two"; on failure it is thrown away, and the step's callback is not called.
    w->finish_webview(ok, ok ? "" : "no runtime");
    if (ok) {
      EXPECT_EQ(w->evals(), (std::vector<std::string>{"one", "two"}));
      EXPECT_EQ(order, std::vector<std::string>{"step"});
    } else {
      EXPECT_TRUE(w->evals().empty());
      EXPECT_TRUE(order.empty());
      // eval still reports success after the failure, so its result says that the script was taken
      // and not that it ran.
      ASSERT_TRUE((*made)->eval("after"));
      EXPECT_TRUE(w->evals().empty()) << "nothing runs once the webview failed";
    }
  }
  // Exactly one event for each window, in the order of the loop: ready for "good", then failed for
  // "bad".
  EXPECT_EQ(events, (std::vector<shell::WindowEvent::Kind>{shell::WindowEvent::Kind::webview_ready,
                                                           shell::WindowEvent::Kind::webview_failed}));
}

TEST(Windows, TheLastWindowEndsTheProgramOnlyWhenItShould) {
  for (bool exit_when_last : {true, false}) {
    shell::WindowRegistry<int> windows(exit_when_last);
    ASSERT_TRUE(windows.add("main", std::make_shared<int>(1)));
    ASSERT_TRUE(windows.add("mini", std::make_shared<int>(2)));
    // The refused add must not change the count either. If it did, removing "main" below would not
    // empty the registry and would return false with exit_when_last set.
    EXPECT_FALSE(windows.add("mini", std::make_shared<int>(3))) << "labels are unique";
    // remove returns true only when it takes the last window away and the registry was told to end
    // the program then. Here "main" is still open, and an unknown label changes nothing.
    EXPECT_FALSE(windows.remove("mini"));
    EXPECT_FALSE(windows.remove("nope"));
    EXPECT_EQ(windows.remove("main"), exit_when_last);
    EXPECT_FALSE(windows.remove("main")) << "only once";
  }
}

TEST(Engine, ChromiumArgumentsFromTypedOptions) {
  shell::EngineOptions e;
  EXPECT_EQ(shell::browser_arguments(e), "");
  e.background_timer_throttling = false;
  // Throttling is on by default and adds no argument; only turning it off does.
  EXPECT_EQ(shell::browser_arguments(e), "--disable-background-timer-throttling");
  e.disabled_features = {"A", "B"};
  // The order of the arguments is fixed by the function, not by the order in which the options
  // were set: the features come first, joined by commas.
  EXPECT_EQ(shell::browser_arguments(e), "--disable-features=A,B --disable-background-timer-throttling");
}

#ifndef _WIN32
TEST(Profile, XdgFoldersAndAPrivateFolderOrAClearRefusal) {
  // The process id keeps test programs running at the same time out of each other's folder.
  const auto home = std::filesystem::temp_directory_path() / ("profile-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  // With XDG_DATA_HOME unset and XDG_CACHE_HOME relative, both folders fall back to their places
  // under HOME. The environment is read at each call, which is why the later call sees the new
  // XDG_DATA_HOME.
  auto f = shell::profile_folders("com.lumora.desktop");
  EXPECT_EQ(f.data, home.string() + "/.local/share/com.lumora.desktop");
  EXPECT_EQ(f.cache, home.string() + "/.cache/com.lumora.desktop") << "a relative XDG value is ignored";
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  EXPECT_EQ(shell::profile_folders("id").data, (home / "data" / "id").string());

  // Nothing under home exists yet, so the parents .local and share have to be created along with
  // the folder itself.
  ASSERT_TRUE(shell::prepare_private_folder(f.data));
  struct stat st {};
  ASSERT_EQ(::stat(f.data.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions: 0700 lets the
  // owner in and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(f.data.c_str(), 0755);
  // An existing folder is accepted, but its mode is set back from 0755 to 0700.
  ASSERT_TRUE(shell::prepare_private_folder(f.data)) << "made private again";
  ASSERT_EQ(::stat(f.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file in the way, a path under a file, no path: refused with a reason.
  std::filesystem::create_directories(home / "x");
  { std::FILE* file = std::fopen((home / "x" / "file").c_str(), "w"); std::fclose(file); }
  for (std::string bad : {(home / "x" / "file").string(), (home / "x" / "file" / "sub").string(), std::string()}) {
    auto s = shell::prepare_private_folder(bad);
    EXPECT_FALSE(s) << bad;
    // The error may be read only when the call failed, so an unexpected success is reported above
    // without touching it.
    if (!s) {
      EXPECT_FALSE(s.error().message.empty());
    }
  }
  std::filesystem::remove_all(home);
}
#endif

}  // namespace
