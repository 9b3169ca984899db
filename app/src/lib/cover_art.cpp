#include "cover_art.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_set>

namespace lumora {

namespace fs = std::filesystem;

namespace {

// Text in the program is UTF-8; a path made from std::string would read it in
// the system's code page on Windows.
fs::path path_of(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string text_of(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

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
  State(shell::App& a, fs::path f, Ready r, CoverLimits l)
      : app(a), folder(std::move(f)), ready(std::move(r)), limits(l) {}

  shell::App& app;
  const fs::path folder;
  const Ready ready;
  const CoverLimits limits;
  shell::StopSignal::Callback wake_on_stop;

  std::mutex mutex;
  std::condition_variable changed;
  std::string wanted;                 // the playing song's address
  std::optional<std::string> queued;  // the next to fetch: only the newest waits
  std::string fetching;
  std::unordered_set<std::string> failed;

  fs::path file_of(const std::string& address) const { return folder / cover_file_name(address); }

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
      (void)app.dispatch([ready = ready, address, file = text_of(*file)] { ready(address, file); });
    }
  }

  // The cover of `address`, written to its file; an error leaves no file.
  shell::Result<fs::path> fetch(const std::string& address) {
    auto answer = app.fetch({address, limits.max_bytes, limits.deadline});
    if (!answer) return shell::fail(answer.error().message);
    if (answer->status != 200) return shell::fail("cover: HTTP status " + std::to_string(answer->status));
    if (!image_kind(answer->body)) return shell::fail("cover: not a picture");
    auto png = app.image_to_png(answer->body, limits.max_px);
    if (!png) return shell::fail(png.error().message);
    if (image_kind(*png) != ImageKind::png) return shell::fail("cover: the codec gave no PNG");

    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return shell::fail("cover: cannot make " + text_of(folder) + ": " + error.message());
    // Written whole under another name, then renamed: a reader never sees
    // half a picture, and a crash leaves only a part file (pruned later).
    const fs::path file = file_of(address);
    fs::path part = file;
    part += part_suffix;
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
      out.close();
      if (!out) {
        fs::remove(part, error);
        return shell::fail("cover: cannot write " + text_of(part));
      }
    }
    fs::rename(part, file, error);
    if (error) {
      fs::remove(part, error);
      return shell::fail("cover: cannot keep " + text_of(file));
    }
    return file;
  }

  // Under the mutex (so that want() never hands out a file being removed):
  // at most keep_files covers, the least recently used going first, never the
  // wanted one or the one just written; parts left by an earlier run go too.
  void prune(const fs::path& just_written) {
    const fs::path in_use = wanted.empty() ? fs::path() : file_of(wanted);
    std::vector<std::pair<fs::file_time_type, fs::path>> others;
    std::size_t kept_anyway = 0;
    std::error_code walk, ignored;
    for (fs::directory_iterator it(folder, walk), end; !walk && it != end; it.increment(walk)) {
      const fs::path& p = it->path();
      const std::string name = text_of(p.filename());
      if (name.ends_with(part_suffix)) {
        fs::remove(p, ignored);
      } else if (!name.ends_with(".png") || !it->is_regular_file(ignored)) {
        continue;
      } else if (p == just_written || p == in_use) {
        ++kept_anyway;
      } else {
        const auto when = it->last_write_time(ignored);
        others.emplace_back(ignored ? fs::file_time_type::min() : when, p);
      }
    }
    if (others.size() + kept_anyway <= limits.keep_files) return;
    std::sort(others.begin(), others.end());
    std::size_t excess = others.size() + kept_anyway - limits.keep_files;
    for (std::size_t i = 0; i < others.size() && excess > 0; ++i, --excess) fs::remove(others[i].second, ignored);
  }
};

shell::Result<std::shared_ptr<CoverArt>> CoverArt::start(shell::App& app, const std::string& cache_folder, Ready ready,
                                                         CoverLimits limits) {
  auto state = std::make_shared<State>(app, path_of(cache_folder) / "covers", std::move(ready), limits);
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
  std::error_code error;
  const fs::path file = s.file_of(address);
  if (fs::is_regular_file(file, error)) {
    // Used again: the last to be pruned.
    fs::last_write_time(file, fs::file_time_type::clock::now(), error);
    return text_of(file);
  }
  if (s.failed.contains(address) || s.fetching == address) return {};
  s.queued = address;
  s.changed.notify_all();
  return {};
}

}  // namespace lumora
