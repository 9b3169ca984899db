// How a page's flood of calls holds the real backend's loop: limits.html
// sends its calls over the limits, then `rate` small calls a second for
// `seconds`, while a second thread asks the loop for a step every 10 ms and
// times its answer. Prints the figures; not a test (times vary by machine).
//
//   xvfb-run -a bridge_flood [rate [seconds]]   (default 10000 10)
#include <cstdio>
#include <cstdlib>

#include "limits_run.hpp"

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  auto out = limits::run(rate, seconds);
  if (!out.status) {
    std::fprintf(stderr, "%s\n", out.status.error().message.c_str());
    return 1;
  }
  std::printf("%d calls a second for %d s\n", rate, seconds);
  std::printf("loop answers: %zu steps, longest %.1f ms, 99th percentile %.1f ms\n", out.loop_samples,
              out.loop_max_ms, out.loop_p99_ms);
  std::printf("page: %s\n", out.title.c_str());
  return out.title.rfind("done ", 0) == 0 ? 0 : 1;
}
