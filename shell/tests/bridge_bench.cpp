// How long a page's message holds the event loop: the time from a message's
// arrival to its answer (or its refusal), through a window's bridge on the
// fake shell. Prints one line per message; not a test (times vary by machine).
//
//   bridge_bench [keys...]   messages whose call carries that many keys
//                            (default 200000), in its arguments and around it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/common/bridge_transport.hpp"
#include "fake_app.hpp"

namespace {

std::string object_of(std::size_t keys) {
  std::string o = "{";
  for (std::size_t i = 0; i < keys; ++i) o += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return o + "}";
}

std::string call_with(const std::string& args) { return R"({"id":1,"cmd":"echo","args":)" + args + "}"; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) counts.push_back(200000);

  shell::ShellSpec plan;
  plan.identity = {"Lumora", "1.5.3", "com.lumora.desktop"};
  plan.app_pages_host = "lumora.localhost";
  // The handler reads its arguments as Lumora's commands do.
  plan.commands = {{"echo", [](shell::App&, const shell::Caller&, std::string_view args) -> shell::CommandResult {
                      auto parsed = shell::parse_json_strict(args);
                      if (!parsed) return shell::argument_error(parsed.error().message);
                      return shell::Json(parsed->size());
                    }}};
  plan.grants = {{"echo", "main", false, "https://svc.example"}};
  shell::testing::FakeApp app(std::move(plan));
  shell::WindowOptions o;
  o.label = "main";
  o.url = "https://svc.example/music";
  if (!app.create_window(o)) return 1;

  auto measure = [&](const char* what, std::size_t keys, const std::string& message) {
    std::string reply = "(none)";
    const auto start = std::chrono::steady_clock::now();
    auto posted = app.post_message("main", shell::MessageSource{"https://svc.example/music", true}, message,
                                   [&](std::string r) { reply = std::move(r); });
    app.settle();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (reply.size() > 90) reply = reply.substr(0, 90) + "...";
    std::printf("%-24s %7zu keys %9zu bytes %10.1f ms  %s\n", what, keys, message.size(), ms,
                posted ? reply.c_str() : ("refused: " + posted.error().message).c_str());
    std::fflush(stdout);
  };
  for (std::size_t keys : counts) {
    measure("in the arguments", keys, shell::encode_bridge_message(call_with(object_of(keys)), "https://svc.example"));
    std::string around = shell::encode_bridge_message(call_with("{}"), "https://svc.example");
    around.pop_back();
    for (std::size_t i = 0; i < keys; ++i) around += ",\"k" + std::to_string(i) + "\":0";
    measure("around the call", keys, around + "}");
  }
  // The most a page may still send: objects at the key limit filling the size limit.
  const std::string full = object_of(shell::max_object_keys);
  auto message_of = [&](std::size_t n) {
    std::string many = "[";
    for (std::size_t i = 0; i < n; ++i) many += (i ? "," : "") + full;
    return shell::encode_bridge_message(call_with(many + "]"), "https://svc.example");
  };
  std::size_t n = 1;
  while (message_of(n + 1).size() <= shell::max_message_size) ++n;
  measure("objects at the limit", shell::max_object_keys, message_of(n));
  return 0;
}
