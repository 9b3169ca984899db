// The songs' covers for the desktop's media controls: fetched once per
// address, checked to be a picture, made a PNG of at most 512 px and kept in
// the profile's cache folder (`covers/`), whose file the controls then show.
// Desktops load remote art unreliably, and a cover from the cache shows at
// once when the song comes round again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace lumora {

struct CoverLimits {
  std::size_t max_bytes = 2 << 20;
  std::chrono::seconds deadline{15};
  int max_px = 512;
  // Files kept in the folder; the oldest go first, never the one in use.
  std::size_t keep_files = 32;
  // Addresses whose cover failed are not fetched again in this run; past
  // this many the list starts over.
  std::size_t remembered_failures = 256;
};

// Whether a cover may be fetched from `address`: https; plain http only to
// this machine, and only when the service itself is there (the demo and the
// tests), so that a cover never asks a local port of its choosing.
// `service_origin` is the program's (config::service_origin).
bool cover_address_allowed(std::string_view address, std::string_view service_origin);

// The file a cover address is kept in: SHA-256 of the address in hex, so
// that no part of it reaches the file system and no address can be chosen to
// share another's file.
std::string cover_file_name(std::string_view address);

class CoverArt {
 public:
  // Event loop: the cover of `address` is in `file` now.
  using Ready = std::function<void(const std::string& address, const std::string& file)>;

  // Event loop. Covers go to `cache_folder`/covers (made when first needed,
  // a real folder: a link there is refused), fetched one at a time on a
  // thread the shell owns from addresses cover_address_allowed() takes.
  // Fails when that thread cannot start.
  static shell::Result<std::shared_ptr<CoverArt>> start(shell::App& app, const std::string& cache_folder,
                                                        std::string service_origin, Ready ready,
                                                        CoverLimits limits = {});

  // Event loop. The playing song's cover address (empty: it has none). The
  // file when the cover is kept already (a regular file: a link or a FIFO by
  // its name is not a cover); otherwise empty, and the cover is fetched
  // unless it failed before or its address is refused: `ready` follows once its file is written
  // while this address is still the one wanted. A newer address wins: one
  // waiting for its turn is dropped, one being fetched is finished and kept
  // but not announced.
  std::string want(const std::string& address);

  struct State;

 private:
  explicit CoverArt(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lumora
