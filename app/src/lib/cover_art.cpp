#include "cover_art.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "shell/digest.hpp"
#include "shell/files.hpp"
#include "shell/image_format.hpp"
#include "shell/url.hpp"

namespace lumora {

namespace {

// Paths are UTF-8 text, joined by the shell's files: std::filesystem would
// bring the standard library's locales into the Windows program.
constexpr std::string_view part_suffix = ".part";

}  // namespace

bool cover_address_allowed(std::string_view address, std::string_view service_origin) {
  auto url = shell::parse_url(address);
  if (!url || !url->has_host || url->host.empty()) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http" || !shell::is_loopback_host(url->host)) return false;
  auto service = shell::parse_url(service_origin);
  return service && service->scheme == "http" && shell::is_loopback_host(service->host);
}

std::string cover_file_name(std::string_view address) { return shell::sha256_hex(address) + ".png"; }

struct CoverArt::State {
  State(shell::App& a, std::string f, std::string o, Ready r, CoverLimits l)
      : app(a), folder(std::move(f)), service_origin(std::move(o)), ready(std::move(r)), limits(l) {}

  shell::App& app;
  const std::string folder;
  const std::string service_origin;
  const Ready ready;
  const CoverLimits limits;
  shell::StopSignal::Callback wake_on_stop;

  std::mutex mutex;
  std::condition_variable changed;
  std::string wanted;                 // the playing song's address
  std::optional<std::string> queued;  // the next to fetch: only the newest waits
  std::string fetching;
  std::unordered_set<std::string> failed;

  std::string file_of(const std::string& address) const { return shell::path_in(folder, cover_file_name(address)); }

  // The cover's thread: one fetch at a time until the program ends.
  void run() {
    for (;;) {
      std::string address;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queued || app.stop_signal().stop_requested(); });
        if (app.stop_signal().stop_requested()) return;
        address = std::move(*queued);
        queued.reset();
        fetching = address;
      }
      auto file = fetch(address);
      std::unique_lock lock(mutex);
      fetching.clear();
      if (!file) {
        // Not again for this address in this run: a server that refuses it
        // would refuse it every time the song comes round.
        if (failed.size() >= limits.remembered_failures) failed.clear();
        failed.insert(address);
        continue;
      }
      prune(cover_file_name(address));
      if (wanted != address) continue;  // a newer song's cover wins
      lock.unlock();
      (void)app.dispatch([ready = ready, address, file = *file] { ready(address, file); });
    }
  }

  // The cover of `address`, written to its file; an error leaves no file.
  shell::Result<std::string> fetch(const std::string& address) {
    auto answer = app.fetch({address, limits.max_bytes, limits.deadline});
    if (!answer) return shell::fail(answer.error().message);
    if (answer->status != 200) return shell::fail("cover: HTTP status " + std::to_string(answer->status));
    if (!shell::image_format(answer->body)) return shell::fail("cover: not a picture");
    auto png = app.image_to_png(answer->body, limits.max_px);
    if (!png) return shell::fail(png.error().message);
    if (shell::image_format(*png) != shell::ImageFormat::png) return shell::fail("cover: the codec gave no PNG");

    // The folder itself must be a folder, not a link to one elsewhere.
    if (auto made = shell::prepare_own_folder(folder); !made) return shell::fail("cover: " + made.error().message);
    // Written whole under another name, then renamed: a reader never sees
    // half a picture, and a crash leaves only a part file (pruned later).
    // The part is made new: whatever holds its name (a part left by a crash,
    // a link planted there) is removed as a name, never written through.
    const std::string file = file_of(address);
    const std::string part_text = file + std::string(part_suffix);
    auto written = shell::write_new_file(part_text, *png);
    if (!written && shell::file_kind(part_text) != shell::FileKind::missing && shell::remove_file(part_text))
      written = shell::write_new_file(part_text, *png);
    if (!written) return shell::fail("cover: " + written.error().message);
    if (auto kept = shell::replace_file(part_text, file); !kept) {
      (void)shell::remove_file(part_text);
      return shell::fail("cover: cannot keep " + file + ": " + kept.error().message);
    }
    return file;
  }

  // Under the mutex (so that want() never hands out a file being removed):
  // at most keep_files covers, the least recently used going first, never the
  // wanted one or the one just written; parts left by an earlier run go too.
  // Only regular files of the folder itself are candidates: links, FIFOs
  // and folders by any name are left alone and never followed.
  void prune(const std::string& newest) {
    const std::string in_use = wanted.empty() ? std::string() : cover_file_name(wanted);
    auto entries = shell::list_folder(folder);
    if (!entries) return;
    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> others;
    std::size_t kept_anyway = 0;
    for (const auto& e : *entries) {
      if (e.kind != shell::FileKind::regular) continue;
      if (e.name.ends_with(part_suffix)) {
        (void)shell::remove_file(shell::path_in(folder, e.name));
      } else if (!e.name.ends_with(".png")) {
        continue;
      } else if (e.name == newest || e.name == in_use) {
        ++kept_anyway;
      } else {
        others.emplace_back(e.modified, e.name);
      }
    }
    if (others.size() + kept_anyway <= limits.keep_files) return;
    std::sort(others.begin(), others.end());
    std::size_t excess = others.size() + kept_anyway - limits.keep_files;
    for (std::size_t i = 0; i < others.size() && excess > 0; ++i, --excess)
      (void)shell::remove_file(shell::path_in(folder, others[i].second));
  }
};

shell::Result<std::shared_ptr<CoverArt>> CoverArt::start(shell::App& app, const std::string& cache_folder,
                                                         std::string service_origin, Ready ready, CoverLimits limits) {
  auto state = std::make_shared<State>(app, shell::path_in(cache_folder, "covers"), std::move(service_origin), std::move(ready),
                                       limits);
  // Wakes the thread's wait when the program ends. The state outlives its
  // own registration, so the plain pointer is safe.
  State* raw = state.get();
  state->wake_on_stop = app.stop_signal().on_stop([raw] {
    std::lock_guard lock(raw->mutex);
    raw->changed.notify_all();
  });
  auto started = app.start_thread([state] { state->run(); });
  if (!started) return shell::fail("covers: " + started.error().message);
  return std::shared_ptr<CoverArt>(new CoverArt(std::move(state)));
}

std::string CoverArt::want(const std::string& address) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.wanted = address;
  s.queued.reset();  // an older song's cover that has not started is dropped
  if (address.empty()) return {};
  const std::string file = s.file_of(address);
  // Kept already: a regular file in a real folder (neither followed if a link).
  if (shell::file_kind(s.folder) == shell::FileKind::folder &&
      shell::file_kind(file) == shell::FileKind::regular) {
    // Used again: the last to be pruned.
    (void)shell::touch_file(file);
    return file;
  }
  if (s.failed.contains(address) || s.fetching == address) return {};
  if (!cover_address_allowed(address, s.service_origin)) return {};
  s.queued = address;
  s.changed.notify_all();
  return {};
}

}  // namespace lumora
