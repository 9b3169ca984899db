// The HTTP client on Windows: WinHTTP.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "../common/http.hpp"
#include "shell/handle.hpp"
#include "shell/win32/text.hpp"

namespace shell::http {
namespace {

using InternetHandle = UniqueHandle<CloseWith<HINTERNET, &WinHttpCloseHandle>>;

Unexpected<Error> system_error(const std::string& what) {
  return fail("http: " + what + " failed (error " + std::to_string(GetLastError()) + ")");
}

// The answer's Content-Length, read as text (the numeric form is 32 bits);
// nothing when there is none. A number too long for the buffer is as good as
// endless.
std::optional<std::uint64_t> stated_length(HINTERNET request) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? std::optional<std::uint64_t>(UINT64_MAX) : std::nullopt;
  const std::size_t n = size / sizeof(wchar_t);
  if (n == 0) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
    if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
  }
  return value;
}

class WinHttpClient : public Client {
 public:
  WinHttpClient(Options options, InternetHandle session) : options_(std::move(options)), session_(std::move(session)) {}

  Result<Response> get(const Request& request) override {
    if (!transport_allowed(request.url))
      return fail("http: " + request.url + ": only https, or plain http on this machine");
    const std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = parts.dwSchemeLength = DWORD(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return fail("http: not an address: " + request.url);
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (!secure && parts.nScheme != INTERNET_SCHEME_HTTP) return fail("http: only http and https: " + request.url);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    const int connect_ms = static_cast<int>(options_.connect_timeout.count() * 1000);
    const int stall_ms = static_cast<int>(options_.stall_timeout.count() * 1000);
    WinHttpSetTimeouts(session_.get(), connect_ms, connect_ms, stall_ms, stall_ms);

    InternetHandle connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return system_error("connect to " + request.url);
    InternetHandle req(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return system_error("request " + request.url);
    // Redirects may not leave TLS once the address asked for it; from plain
    // http on loopback none is followed, so none can lead to plain http elsewhere.
    DWORD policy = secure ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += widen(name) + L": " + widen(value) + L"\r\n";
    const auto started = std::chrono::steady_clock::now();
    // Stop is watched between the blocking steps and between reads. Closing
    // the handle from the stopping thread would cut a wait short, but WinHTTP
    // does not support that for synchronous calls; a server that sends nothing
    // at all still holds the thread up to the stall time-out.
    if (stopped()) return stopped_error(request);
    if (!WinHttpSendRequest(req.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : DWORD(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(req.get(), nullptr))
      return system_error("GET " + request.url);

    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return system_error("reading the status of " + request.url);

    Response response;
    response.status = static_cast<int>(status);
    // A stated length over the limit ends the transfer before the body; one
    // within it is made room for at once, rather than grown into by doubling.
    if (auto stated = stated_length(req.get())) {
      if (*stated > request.max_body) return fail("http: the answer from " + request.url + " is larger than allowed");
      if (request.binary) response.bytes.reserve(static_cast<std::size_t>(*stated));
      else response.body.reserve(static_cast<std::size_t>(*stated));
    }
    char buffer[64 * 1024];
    for (;;) {
      if (stopped()) return stopped_error(request);
      if (std::chrono::steady_clock::now() - started > request.deadline)
        return fail("http: " + request.url + " took too long");
      // Waits for some data, not for a full buffer, so that a slow server
      // still lets the checks above run.
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(req.get(), &available)) return system_error("reading " + request.url);
      if (available == 0) break;
      DWORD got = 0;
      if (!WinHttpReadData(req.get(), buffer, std::min<DWORD>(available, sizeof buffer), &got))
        return system_error("reading " + request.url);
      if (got == 0) break;
      const std::size_t held = request.binary ? response.bytes.size() : response.body.size();
      if (held + got > request.max_body)
        return fail("http: the answer from " + request.url + " is larger than allowed");
      if (request.binary) response.bytes.insert(response.bytes.end(), buffer, buffer + got);
      else response.body.append(buffer, got);
    }
    return response;
  }

 private:
  bool stopped() const { return options_.stop && options_.stop->stop_requested(); }
  static Unexpected<Error> stopped_error(const Request& request) {
    return fail("http: " + request.url + ": stopped, the program is ending");
  }

  Options options_;
  InternetHandle session_;
};

}  // namespace

Result<std::unique_ptr<Client>> make_client(const Options& options) {
  // The system's proxy settings apply, as for any other program.
  const std::wstring agent = widen(options.user_agent);
  InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  // Before Windows 8.1 there is no automatic proxy type.
  if (!session)
    session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return system_error("starting WinHTTP");
  // WinHTTP trusts the system's roots only; a private authority is not supported here.
  if (!options.ca_file.empty()) return fail("http: a private certificate authority is not supported by WinHTTP");
  return std::unique_ptr<Client>(std::make_unique<WinHttpClient>(options, std::move(session)));
}

}  // namespace shell::http
