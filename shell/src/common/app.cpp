#include "shell/app.hpp"

#include <future>

namespace shell {

Status App::dispatch_wait(std::function<void()> fn) {
  if (on_loop_thread()) return fail("dispatch_wait called on the event-loop thread would never return");
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  if (!dispatch([fn = std::move(fn), done] {
        fn();
        done->set_value();
      }))
    return fail("the event loop has ended");
  try {
    result.get();
  } catch (const std::future_error&) {
    return fail("the event loop ended before running the call");
  }
  return {};
}

}  // namespace shell

namespace shell {

std::string App::builtin_url(std::string_view page) const { return pages_origin() + "/" + std::string(page); }

std::string App::start_address(std::string_view url_or_page) const {
  return url_or_page.find(':') == std::string_view::npos ? builtin_url(url_or_page) : std::string(url_or_page);
}

}  // namespace shell
