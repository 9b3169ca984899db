#include "remote.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "clock.hpp"
#include "labels.hpp"

namespace lumora {

std::string remote_command_script(std::string_view verb) {
  return "window.LMMusic && LMMusic.remote && LMMusic.remote('" + std::string(verb) + "');";
}

std::string click_button_script(std::string_view id) {
  return "(function(){var b=document.getElementById('" + std::string(id) + "');if(b)b.click();})();";
}

namespace {

void eval_in_main(shell::App& app, std::string script) {
  if (auto main = app.window(main_label)) (void)main->eval(std::move(script));
}

struct Held {
  std::string script;
  bool toggle = false;
};

// Callers come from the loop and from command threads.
struct CommandGate {
  std::mutex mutex;
  std::optional<Clock::time_point> last_sent;
  std::optional<Held> held;
  bool release_queued = false;
};

std::shared_ptr<CommandGate> gate_of(shell::App& app) {
  if (auto g = app.state<CommandGate>()) return g;
  app.manage(std::make_shared<CommandGate>());
  return app.state<CommandGate>();
}

void release(shell::App& app, const std::shared_ptr<CommandGate>& gate, const std::shared_ptr<Clock>& clock) {
  std::optional<Held> out;
  {
    std::lock_guard lock(gate->mutex);
    gate->release_queued = false;
    out = std::exchange(gate->held, std::nullopt);
    if (out) gate->last_sent = clock->now();
  }
  if (out) eval_in_main(app, std::move(out->script));
}

void send_to_page(shell::App& app, std::string script, bool toggle) {
  if (!app.window(main_label)) return;  // no page to act, nothing to pace
  auto gate = gate_of(app);
  auto clock = clock_of(app);
  const auto now = clock->now();
  Clock::time_point due{};
  {
    std::lock_guard lock(gate->mutex);
    if (!gate->release_queued && (!gate->last_sent || now - *gate->last_sent >= page_command_spacing)) {
      gate->last_sent = now;
    } else {
      if (toggle && gate->held && gate->held->toggle && gate->held->script == script) gate->held.reset();
      else gate->held = Held{std::move(script), toggle};
      if (gate->release_queued) return;
      gate->release_queued = true;
      due = *gate->last_sent + page_command_spacing;
      script.clear();
    }
  }
  if (!script.empty()) return eval_in_main(app, std::move(script));
  // A thread of its own for the wait, as the media controls' (media.cpp).
  const bool queued = static_cast<bool>(app.start_thread([&app, gate, clock, due] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock->now());
    if (left.count() <= 0 || clock->sleep(left)) (void)app.dispatch([&app, gate, clock] { release(app, gate, clock); });
  }));
  if (!queued) {
    std::lock_guard lock(gate->mutex);
    gate->release_queued = false;
  }
}

}  // namespace

void send_remote_command(shell::App& app, std::string_view verb) {
  send_to_page(app, remote_command_script(verb), verb == "toggle" || verb == "like");
}

void click_page_button(shell::App& app, std::string_view id) {
  send_to_page(app, click_button_script(id), id == "b-play");
}

}  // namespace lumora
