// Debug-build checks of the seam's threading rules. Release builds compile
// them away; the ASan ring is a debug build and runs them.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace shell::detail {

[[noreturn]] inline void thread_assert_failed(const char* function, const char* file, int line, const char* rule) {
  std::fprintf(stderr, "%s:%d: %s %s\n", file, line, function, rule);
  std::abort();
}

}  // namespace shell::detail

// In a function that is "event-loop thread only": aborts when `app` (a
// shell::App) says this thread is not its loop.
// SHELL_ASSERT_OFF_LOOP: the reverse, for work that blocks (network, disk).
#ifdef NDEBUG
#define SHELL_ASSERT_LOOP(app) ((void)sizeof((app).on_loop_thread()))
#define SHELL_ASSERT_OFF_LOOP(app) ((void)sizeof((app).on_loop_thread()))
#else
#define SHELL_ASSERT_LOOP(app)                                                                             \
  ((app).on_loop_thread() ? (void)0                                                                        \
                          : ::shell::detail::thread_assert_failed(__func__, __FILE__, __LINE__,            \
                                                                  "must run on the event-loop thread"))
#define SHELL_ASSERT_OFF_LOOP(app)                                                                         \
  ((app).on_loop_thread() ? ::shell::detail::thread_assert_failed(__func__, __FILE__, __LINE__,            \
                                                                  "must not run on the event-loop thread") \
                          : (void)0)
#endif
