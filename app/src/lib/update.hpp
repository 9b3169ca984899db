// The update manager's shared pieces that the rest of the program reaches.
//
// The updater itself (feed, download, signature, installer) and the policy
// around it (start-up check, periodic loop, manual check, install) come with
// the update manager; until then nothing is ever downloaded, so the slot stays
// empty and `update_action` has nothing to install or check with.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace lumora {

// The downloaded update waiting for the user. One lock, held only to move or copy.
class PendingUpdate {
 public:
  struct Entry {
    std::string version;
    std::vector<unsigned char> package;
  };

  void put(Entry entry) {
    std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
  }
  std::optional<Entry> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(entry_);
    entry_.reset();
    return out;
  }
  std::optional<std::string> version() const {
    std::lock_guard lock(mutex_);
    if (!entry_) return std::nullopt;
    return entry_->version;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The version of the waiting update, if one waits.
std::optional<std::string> pending_update_version(shell::App& app);

// The page hook announcing a waiting update, with the version as a quoted
// script string.
std::string update_ready_script(std::string_view version);

// Registered by the update manager when it is built into the program; until
// then the command address only cancels its navigation.
struct UpdateActionHook {
  std::function<void(shell::App&)> run;
};

// Install the waiting update now, or start a user-requested check. Any thread;
// returns at once.
void update_action(shell::App& app);

}  // namespace lumora
