// fake_discord: a stand-in Discord desktop client for end-to-end tests (Linux).
//
//   fake_discord --log FILE [--dir DIR] [--index N]
//
//   --log FILE   append every received frame to FILE as one JSON line:
//                {"opcode":N,"payload":<the frame's JSON, or null>}
//   --dir DIR    folder of the socket; default $XDG_RUNTIME_DIR
//   --index N    listen on DIR/discord-ipc-N; default 0
//
// Answers the handshake with READY and every command with a frame carrying the
// same "cmd" and "nonce". Prints "ready" on stdout once it listens; runs until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "fake_discord.hpp"
#include "ipc.hpp"

int main(int argc, char** argv) {
  using lumora::discord::testing::FakeDiscord;
  std::string log_path, dir;
  int index = 0;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) dir = xdg;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "fake_discord: " << arg << " needs a value\n";
      return 2;
    }
    if (arg == "--log") {
      log_path = argv[++i];
    } else if (arg == "--dir") {
      dir = argv[++i];
    } else if (arg == "--index") {
      index = std::atoi(argv[++i]);
    } else {
      std::cerr << "fake_discord: unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (log_path.empty() || dir.empty() || index < 0 || index > 9) {
    std::cerr << "usage: fake_discord --log FILE [--dir DIR] [--index 0-9]\n";
    return 2;
  }
  if (dir.back() != '/') dir.push_back('/');

  // Block the stop signals in every thread; main waits for them below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::ofstream log(log_path, std::ios::app);
  if (!log) {
    std::cerr << "fake_discord: cannot open " << log_path << "\n";
    return 1;
  }
  std::mutex log_mutex;
  try {
    FakeDiscord fake(dir, index, FakeDiscord::Handshake::ready, [&](const lumora::discord::testing::ReceivedFrame& f) {
      std::lock_guard lock(log_mutex);
      log << lumora::discord::to_compact_json({{"opcode", f.opcode}, {"payload", f.payload}}) << '\n';
      log.flush();
    });
    std::cout << "ready" << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::cerr << "fake_discord: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
