// A small blocking HTTP client with TLS, one interface over the platform's own
// client: libsoup on Linux, WinHTTP on Windows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/result.hpp"
#include "shell/stop.hpp"
#include "shell/url.hpp"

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
  // The body goes to Response::bytes instead of Response::body, so that a
  // package is held once, not copied from text to bytes.
  bool binary = false;
};

struct Response {
  int status = 0;
  std::string body;                  // unless the request was binary
  std::vector<unsigned char> bytes;  // when it was
};

class Client {
 public:
  virtual ~Client() = default;
  // Any thread; blocks until the answer is in. GET only; https, or plain http
  // to a loopback host (transport_allowed()); redirects of an https address
  // are followed, only to https, and none of a plain http one (its answer is
  // the redirect itself). Errors:
  // network, TLS, time-outs, an oversized body, stop requested.
  virtual Result<Response> get(const Request& request) = 0;
};

// The one loopback rule (shell/url.hpp), named here as the clients use it.
using shell::is_loopback_host;

// Whether an address may be fetched: https, or plain http to a loopback host
// (the demo service and the tests). Decided from the parsed address, so that
// the scheme's case does not matter and a look-alike host does not pass.
inline bool transport_allowed(std::string_view address) {
  auto url = parse_url(address);
  if (!url || !url->has_host || url->host.empty()) return false;
  return url->scheme == "https" || (url->scheme == "http" && is_loopback_host(url->host));
}

// The platform's client.
Result<std::unique_ptr<Client>> make_client(const Options& options);

}  // namespace shell::http
