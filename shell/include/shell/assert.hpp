// Debug-build checks of the seam's threading rules. Release builds compile
// them away; the ASan ring is a debug build and runs them.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace shell::detail {

[[noreturn]] inline void loop_assert_failed(const char* function, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %s must run on the event-loop thread\n", file, line, function);
  std::abort();
}

}  // namespace shell::detail

// In a function that is "event-loop thread only": aborts when `app` (a
// shell::App) says this thread is not its loop.
#ifdef NDEBUG
#define LUMORA_ASSERT_LOOP(app) ((void)sizeof((app).on_loop_thread()))
#else
#define LUMORA_ASSERT_LOOP(app) \
  ((app).on_loop_thread() ? (void)0 : ::shell::detail::loop_assert_failed(__func__, __FILE__, __LINE__))
#endif
