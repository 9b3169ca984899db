// A scriptable stand-in for the updater service: tests say what the next
// checks find and which steps fail, and read back what was asked.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/stop.hpp"
#include "shell/updater.hpp"

namespace shell::testing {

class FakeUpdater : public UpdaterService {
 public:
  struct Install {
    std::string version;
    PackageBytes bytes;
    std::thread::id thread;
  };

  // `exit` plays the shell's exit after a successful install. A held check
  // fails once `stop` (the app's) is requested, as a real transfer does.
  explicit FakeUpdater(std::function<void(int)> exit, const StopSignal* stop = nullptr);
  ~FakeUpdater() override;

  Result<std::unique_ptr<Updater>> build(const UpdaterSettings& settings) override;

  // Script: what later checks find (a version and its package), or nothing.
  void offer(std::string version, PackageBytes bytes = {'p', 'k', 'g'});
  void offer_nothing();
  void fail_build(bool f);
  void fail_check(bool f);
  void fail_download(bool f);
  void fail_install(bool f);
  // Whether the updaters install packages (Updater::installs); when not, as
  // on Linux, checks offer a version without a package.
  void set_installs(bool i);
  // Downloads throw std::bad_alloc, as holding a large package may.
  void throw_in_download(bool t);
  // Checks wait inside check() until released (or until the fake is destroyed).
  void hold_checks();
  void release_checks();

  // What was asked.
  int builds() const;
  int checks() const;
  int downloads() const;
  std::vector<Install> installs() const;
  std::vector<std::thread::id> check_threads() const;
  std::optional<UpdaterSettings> last_settings() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  StopSignal::Callback wake_on_stop_;
};

}  // namespace shell::testing
