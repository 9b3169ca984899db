// The windows of a running shell by label, and the rule for the last one to
// close. Shared by the backends and the fake.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell {

template <class W>
class WindowRegistry {
 public:
  explicit WindowRegistry(bool exit_when_last_closed) : exit_when_last_closed_(exit_when_last_closed) {}

  // Any thread. Fails when the label is taken, also by a window still being made.
  Status add(const std::string& label, std::shared_ptr<W> window) {
    std::lock_guard lock(mutex_);
    if (!windows_.emplace(label, std::move(window)).second) return fail("a window labelled \"" + label + "\" exists");
    return {};
  }
  // Any thread.
  std::shared_ptr<W> find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<W>> all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<W>> out;
    for (auto& [label, w] : windows_) out.push_back(w);
    return out;
  }
  // Any thread. Forgets a window that has closed (or failed to be made). True
  // when the program should now end: its last window is gone and it does not
  // live on without windows.
  bool remove(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    windows_.erase(it);
    return windows_.empty() && exit_when_last_closed_;
  }

 private:
  const bool exit_when_last_closed_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<W>, std::less<>> windows_;
};

}  // namespace shell
