#include "cover_art.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "cover_files.hpp"

namespace lumora {

namespace files = cover_files;

namespace {

bool starts_with(const std::vector<unsigned char>& bytes, std::size_t at, std::string_view prefix) {
  return bytes.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin() + at,
                                                          [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

constexpr std::string_view part_suffix = ".part";

}  // namespace

std::optional<ImageKind> image_kind(const std::vector<unsigned char>& bytes) {
  if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) return ImageKind::png;
  if (starts_with(bytes, 0, "\xFF\xD8\xFF")) return ImageKind::jpeg;
  if (starts_with(bytes, 0, "GIF87a") || starts_with(bytes, 0, "GIF89a")) return ImageKind::gif;
  if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) return ImageKind::webp;
  // SVG is XML: markup from the first character (after a byte-order mark and
  // white space) and an <svg element early on, past any declaration, comment
  // or doctype.
  std::size_t i = starts_with(bytes, 0, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (i < bytes.size() && bytes[i] == '<') {
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()) + i,
                                std::min<std::size_t>(bytes.size() - i, 4096));
    if (head.find("<svg") != std::string_view::npos) return ImageKind::svg;
  }
  return std::nullopt;
}

std::string cover_file_name(std::string_view address) {
  // FNV-1a, 64 bits: a name, not a secret; two addresses sharing one would
  // take a few billion covers.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : address) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.png", static_cast<unsigned long long>(hash));
  return name;
}

struct CoverArt::State {
  State(shell::App& a, std::string f, Ready r, CoverLimits l)
      : app(a), folder(std::move(f)), ready(std::move(r)), limits(l) {}

  shell::App& app;
  const std::string folder;
  const Ready ready;
  const CoverLimits limits;
  shell::StopSignal::Callback wake_on_stop;

  std::mutex mutex;
  std::condition_variable changed;
  std::string wanted;                 // the playing song's address
  std::optional<std::string> queued;  // the next to fetch: only the newest waits
  std::string fetching;
  std::unordered_set<std::string> failed;

  std::string file_of(const std::string& address) const { return files::join(folder, cover_file_name(address)); }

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
      prune(*file);
      if (wanted != address) continue;  // a newer song's cover wins
      lock.unlock();
      (void)app.dispatch([ready = ready, address, file = std::move(*file)] { ready(address, file); });
    }
  }

  // The cover of `address`, written to its file; an error leaves no file.
  shell::Result<std::string> fetch(const std::string& address) {
    auto answer = app.fetch({address, limits.max_bytes, limits.deadline});
    if (!answer) return shell::fail(answer.error().message);
    if (answer->status != 200) return shell::fail("cover: HTTP status " + std::to_string(answer->status));
    if (!image_kind(answer->body)) return shell::fail("cover: not a picture");
    auto png = app.image_to_png(answer->body, limits.max_px);
    if (!png) return shell::fail(png.error().message);
    if (image_kind(*png) != ImageKind::png) return shell::fail("cover: the codec gave no PNG");

    if (auto made = files::make_folders(folder); !made) return shell::fail("cover: " + made.error().message);
    // Written whole under another name, then renamed: a reader never sees
    // half a picture, and a crash leaves only a part file (pruned later).
    const std::string file = file_of(address);
    const std::string part = file + std::string(part_suffix);
    if (auto written = files::write(part, *png); !written) {
      files::remove(part);
      return shell::fail("cover: " + written.error().message);
    }
    if (!files::rename_over(part, file)) {
      files::remove(part);
      return shell::fail("cover: cannot keep " + file);
    }
    return file;
  }

  // Under the mutex (so that want() never hands out a file being removed):
  // at most keep_files covers, the least recently used going first, never the
  // wanted one or the one just written; parts left by an earlier run go too.
  void prune(const std::string& just_written) {
    const std::string in_use = wanted.empty() ? std::string() : file_of(wanted);
    std::vector<std::pair<std::int64_t, std::string>> others;
    std::size_t kept_anyway = 0;
    for (const auto& entry : files::list(folder)) {
      const std::string p = files::join(folder, entry.name);
      if (entry.name.ends_with(part_suffix)) {
        files::remove(p);
      } else if (!entry.name.ends_with(".png") || !entry.regular) {
        continue;
      } else if (p == just_written || p == in_use) {
        ++kept_anyway;
      } else {
        others.emplace_back(entry.modified, p);
      }
    }
    if (others.size() + kept_anyway <= limits.keep_files) return;
    std::sort(others.begin(), others.end());
    std::size_t excess = others.size() + kept_anyway - limits.keep_files;
    for (std::size_t i = 0; i < others.size() && excess > 0; ++i, --excess) files::remove(others[i].second);
  }
};

shell::Result<std::shared_ptr<CoverArt>> CoverArt::start(shell::App& app, const std::string& cache_folder, Ready ready,
                                                         CoverLimits limits) {
  auto state = std::make_shared<State>(app, files::join(cache_folder, "covers"), std::move(ready), limits);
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
  // Used again: the last to be pruned.
  if (std::string file = s.file_of(address); files::touch(file)) return file;
  if (s.failed.contains(address) || s.fetching == address) return {};
  s.queued = address;
  s.changed.notify_all();
  return {};
}

}  // namespace lumora
