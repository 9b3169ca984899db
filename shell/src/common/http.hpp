// A small blocking HTTP client with TLS, one interface over the platform's own
// client: libcurl on Linux, WinHTTP on Windows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/result.hpp"
#include "shell/stop.hpp"

namespace shell::http {

struct Options {
  std::string user_agent;
  // Time allowed to reach the server and finish the TLS handshake.
  std::chrono::seconds connect_timeout{20};
  // A transfer that receives nothing for this long fails, so a stalled server
  // never holds its caller for ever.
  std::chrono::seconds stall_timeout{30};
  // Trusted roots as a PEM file, in place of the system's. Empty in the
  // program; tests point it at their own loopback authority.
  std::string ca_file;
  // The app's stop signal, when there is one: a transfer in progress fails
  // soon after stop is requested, so that the thread running it can be joined.
  // It must outlive the client.
  const StopSignal* stop = nullptr;
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The answer's body may not be larger than this.
  std::size_t max_body = 1 << 20;
  // The whole transfer must end within this time.
  std::chrono::seconds deadline{120};
};

struct Response {
  int status = 0;
  std::string body;
};

class Client {
 public:
  virtual ~Client() = default;
  // Any thread; blocks until the answer is in. GET only; http and https only;
  // redirects are followed (never from https to http). Errors: network,
  // TLS, time-outs, an oversized body, stop requested.
  virtual Result<Response> get(const Request& request) = 0;
};

// The platform's client.
Result<std::unique_ptr<Client>> make_client(const Options& options);

}  // namespace shell::http
