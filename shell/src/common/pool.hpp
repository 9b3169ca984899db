// A small pool of detached worker threads for the async page commands.
#pragma once

#include <functional>
#include <memory>

namespace shell {

class Pool {
 public:
  explicit Pool(unsigned threads);
  // Any thread. Workers are detached: a task still running at exit ends with the process.
  void post(std::function<void()> task);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace shell
