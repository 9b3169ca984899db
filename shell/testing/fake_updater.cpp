/*
 * Plays the updater service from a script the test can change at any time. The service and the
 * updaters it builds share one State under one mutex, so a change reaches updaters that already
 * exist. Requests are recorded before the scripted failures are considered, so failed ones show up
 * in the counts too. A check can be held on the condition variable until it is released, the
 * program stops or the service is destroyed.
 */
#include "fake_updater.hpp"

#include <new>

namespace shell::testing {

// Held by shared_ptr in the service, its updaters and the stop callback, so an updater that
// outlives the service still has valid state.
struct FakeUpdater::State {
  std::function<void(int)> exit;
  const StopSignal* stop = nullptr;
  mutable std::mutex mutex;
  std::condition_variable released;
  std::optional<std::pair<std::string, PackageBytes>> offer;
  bool fail_build = false, fail_check = false, fail_download = false, fail_install = false;
  bool holding = false, closing = false, throwing = false, installing = true;
  int builds = 0, checks = 0, downloads = 0;
  std::vector<Install> installs;
  std::vector<std::thread::id> check_threads;
  std::optional<UpdaterSettings> settings;
};

namespace {

class Fake : public Updater {
 public:
  explicit Fake(std::shared_ptr<FakeUpdater::State> state) : s_(std::move(state)) {}

  // The wait gives up the mutex, so a test can see the raised count and change the script while
  // the check is held. The outcome is decided after waking: an offer made during the hold is
  // found.
  Result<std::optional<UpdateRecord>> check() override {
    std::unique_lock lock(s_->mutex);
    ++s_->checks;
    s_->check_threads.push_back(std::this_thread::get_id());
    const auto stopped = [&] { return s_->stop && s_->stop->stop_requested(); };
    s_->released.wait(lock, [&] { return !s_->holding || s_->closing || stopped(); });
    // Stop wins over the scripted outcome; destroying the service merely ends the hold, and the
    // script still decides.
    if (stopped()) return fail("fake: stopped, the program is ending");
    if (s_->fail_check) return fail("fake: the feed could not be read");
    if (!s_->offer) return std::optional<UpdateRecord>{};
    UpdateRecord r;
    r.version = s_->offer->first;
    r.current_version = "1.5.3";
    // Without installs the record carries only versions; with them, version 2.0.0 gives a download
    // address ending in lumora-2.0.0.exe.
    if (s_->installing) {
      r.download_url = "https://music.invalid/downloads/lumora-" + r.version + ".exe";
      r.signature = "fake signature";
    }
    return std::optional<UpdateRecord>{std::move(r)};
  }

  bool installs() const override {
    std::lock_guard lock(s_->mutex);
    return s_->installing;
  }

  Result<PackageBytes> download(const UpdateRecord& update) override {
    std::lock_guard lock(s_->mutex);
    ++s_->downloads;
    if (s_->throwing) throw std::bad_alloc();
    // The offer may have changed since the check: a record for 1.6.0 fails once 1.7.0 is offered.
    if (s_->fail_download || !s_->installing || !s_->offer || s_->offer->first != update.version)
      return fail("fake: the package did not verify");
    return s_->offer->second;
  }

  Status install(const UpdateRecord& update, const PackageBytes& package) override {
    // Copied out so that it runs with the mutex released; an exit that called back into the fake
    // would otherwise deadlock. It is empty once the service is gone, and the install then
    // succeeds without exiting.
    std::function<void(int)> exit;
    {
      std::lock_guard lock(s_->mutex);
      s_->installs.push_back({update.version, package, std::this_thread::get_id()});
      if (s_->fail_install || !s_->installing) return fail("fake: the installer could not start");
      exit = s_->exit;
    }
    if (exit) exit(0);
    return {};
  }

 private:
  std::shared_ptr<FakeUpdater::State> s_;
};

}  // namespace

FakeUpdater::FakeUpdater(std::function<void(int)> exit, const StopSignal* stop) : state_(std::make_shared<State>()) {
  state_->exit = std::move(exit);
  state_->stop = stop;
  if (stop) {
    wake_on_stop_ = stop->on_stop([s = state_] {
      // Taking the mutex keeps the notification from falling between a waiting check's test of its
      // condition and its sleep, where it would be lost.
      std::lock_guard lock(s->mutex);
      s->released.notify_all();
    });
  }
}

FakeUpdater::~FakeUpdater() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->exit = nullptr;
  state_->released.notify_all();
}

Result<std::unique_ptr<Updater>> FakeUpdater::build(const UpdaterSettings& settings) {
  std::lock_guard lock(state_->mutex);
  ++state_->builds;
  state_->settings = settings;
  if (state_->fail_build) return fail("fake: no endpoint configured");
  return std::unique_ptr<Updater>(std::make_unique<Fake>(state_));
}

void FakeUpdater::offer(std::string version, PackageBytes bytes) {
  std::lock_guard lock(state_->mutex);
  // Replaces any earlier offer, so only the latest version can be downloaded.
  state_->offer.emplace(std::move(version), std::move(bytes));
}
void FakeUpdater::offer_nothing() {
  std::lock_guard lock(state_->mutex);
  state_->offer.reset();
}
void FakeUpdater::fail_build(bool f) {
  std::lock_guard lock(state_->mutex);
  state_->fail_build = f;
}
void FakeUpdater::fail_check(bool f) {
  std::lock_guard lock(state_->mutex);
  state_->fail_check = f;
}
void FakeUpdater::fail_download(bool f) {
  std::lock_guard lock(state_->mutex);
  state_->fail_download = f;
}
void FakeUpdater::fail_install(bool f) {
  std::lock_guard lock(state_->mutex);
  state_->fail_install = f;
}
void FakeUpdater::set_installs(bool i) {
  std::lock_guard lock(state_->mutex);
  state_->installing = i;
}
void FakeUpdater::throw_in_download(bool t) {
  std::lock_guard lock(state_->mutex);
  state_->throwing = t;
}
void FakeUpdater::hold_checks() {
  std::lock_guard lock(state_->mutex);
  // A check already past its wait is not held.
  state_->holding = true;
}
void FakeUpdater::release_checks() {
  std::lock_guard lock(state_->mutex);
  state_->holding = false;
  state_->released.notify_all();
}
int FakeUpdater::builds() const {
  std::lock_guard lock(state_->mutex);
  return state_->builds;
}
int FakeUpdater::checks() const {
  std::lock_guard lock(state_->mutex);
  return state_->checks;
}
int FakeUpdater::downloads() const {
  std::lock_guard lock(state_->mutex);
  return state_->downloads;
}
std::vector<FakeUpdater::Install> FakeUpdater::installs() const {
  std::lock_guard lock(state_->mutex);
  return state_->installs;
}
std::vector<std::thread::id> FakeUpdater::check_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->check_threads;
}
std::optional<UpdaterSettings> FakeUpdater::last_settings() const {
  std::lock_guard lock(state_->mutex);
  return state_->settings;
}

}  // namespace shell::testing
