// The HTTP client on Windows: WinHTTP.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "../../common/http.hpp"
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

constexpr DWORD max_redirects = 5;
using Clock = std::chrono::steady_clock;

// One request on the asynchronous session: WinHTTP reports each step's end
// to the status callback, on a thread of its own, and the calling thread
// waits for it with the time limits and the stop signal in view. Cutting a
// step short closes the request handle and returns at once. The callback
// keeps the transfer (and the buffer a pending read fills) until WinHTTP
// says the handle is gone: that may be later, as under wine, where a receive
// in progress goes on until its socket's time-out, on WinHTTP's thread.
struct Transfer {
  enum class Event { none, sent, headers, data, read, error };

  std::mutex mutex;
  std::condition_variable changed;
  Event event = Event::none;
  DWORD count = 0;  // bytes available or read
  DWORD error = 0;
  char buffer[64 * 1024];

  void report(Event what, DWORD n = 0, DWORD code = 0) {
    {
      std::lock_guard lock(mutex);
      event = what, count = n, error = code;
    }
    changed.notify_all();
  }
};
// The callback's share of a transfer, given to WinHTTP as the context value.
using TransferShare = std::shared_ptr<Transfer>;

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* share = reinterpret_cast<TransferShare*>(context);
  if (!share) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete share;  // the last call for this handle
    return;
  }
  Transfer* transfer = share->get();
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: transfer->report(Transfer::Event::sent); break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: transfer->report(Transfer::Event::headers); break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      transfer->report(Transfer::Event::data, info ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: transfer->report(Transfer::Event::read, length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      transfer->report(Transfer::Event::error, 0, info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0);
      break;
    default: break;
  }
}

class WinHttpClient : public Client {
 public:
  WinHttpClient(Options options, InternetHandle session) : options_(std::move(options)), session_(std::move(session)) {}

  Result<Response> get(const Request& request) override {
    if (stopped()) return stopped_error(request);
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

    InternetHandle connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return system_error("connect to " + request.url);
    HINTERNET req = WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (!req) return system_error("request " + request.url);
    auto transfer = std::make_shared<Transfer>();
    auto* share = new TransferShare(transfer);
    auto context = reinterpret_cast<DWORD_PTR>(share);
    if (!WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(req, &on_status, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      auto error = system_error("request " + request.url);
      // Nothing was started and no callback is set: the share is still ours.
      DWORD_PTR none = 0;
      WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &none, sizeof none);
      WinHttpCloseHandle(req);
      delete share;
      return error;
    }
    auto result = transfer_with(req, *transfer, context, request, secure);
    // Ends whatever is still in progress; the callback lets go of the
    // transfer when WinHTTP is done with the handle.
    WinHttpCloseHandle(req);
    return result;
  }

 private:
  // `context`: the callback's share, which each call that takes one passes on.
  Result<Response> transfer_with(HINTERNET req, Transfer& transfer, DWORD_PTR context, const Request& request,
                                 bool secure) {
    const int connect_ms = static_cast<int>(options_.connect_timeout.count() * 1000);
    const int stall_ms = static_cast<int>(options_.stall_timeout.count() * 1000);
    WinHttpSetTimeouts(req, connect_ms, connect_ms, stall_ms, stall_ms);
    // Redirects may not leave TLS once the address asked for it, and at most
    // five are followed; from plain http on loopback none is, so none can
    // lead to plain http elsewhere.
    DWORD policy = secure ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD redirects = max_redirects;
    WinHttpSetOption(req, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += widen(name) + L": " + widen(value) + L"\r\n";

    const auto started = Clock::now();
    const auto deadline = started + request.deadline;
    // The answer's headers must come within the time to connect and one
    // stall's time more, however the server spreads them out.
    const auto headers_by = std::min(deadline, started + options_.connect_timeout + options_.stall_timeout);
    // Wakes the waits below when stop is requested.
    StopSignal::Callback on_stop;
    if (options_.stop)
      on_stop = options_.stop->on_stop([&transfer] {
        std::lock_guard lock(transfer.mutex);
        transfer.changed.notify_all();
      });

    // Waits for the step just started to end, by `until` at the latest.
    auto wait = [&](Transfer::Event expected, Clock::time_point until) -> Result<DWORD> {
      std::unique_lock lock(transfer.mutex);
      transfer.changed.wait_until(lock, until, [&] { return transfer.event != Transfer::Event::none || stopped(); });
      const auto event = std::exchange(transfer.event, Transfer::Event::none);
      if (event == expected) return transfer.count;
      if (stopped()) return stopped_error(request);
      if (event == Transfer::Event::error) {
        if (transfer.error == ERROR_WINHTTP_REDIRECT_FAILED)
          return fail("http: " + request.url + ": more than 5 redirects, or one that leaves https");
        return fail("http: GET " + request.url + " failed (error " + std::to_string(transfer.error) + ")");
      }
      if (until == deadline)
        return fail("http: " + request.url + ": no answer within " + std::to_string(request.deadline.count()) + " s");
      return fail("http: " + request.url + ": no answer's headers within " +
                  std::to_string((options_.connect_timeout + options_.stall_timeout).count()) + " s");
    };

    if (!WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : DWORD(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, context))
      return system_error("GET " + request.url);
    if (auto sent = wait(Transfer::Event::sent, headers_by); !sent) return Unexpected<Error>{sent.error()};
    if (!WinHttpReceiveResponse(req, nullptr)) return system_error("GET " + request.url);
    if (auto got = wait(Transfer::Event::headers, headers_by); !got) return Unexpected<Error>{got.error()};

    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      return system_error("reading the status of " + request.url);

    Response response;
    response.status = static_cast<int>(status);
    // A stated length over the limit ends the transfer before the body; one
    // within it is made room for at once, rather than grown into by doubling.
    if (auto stated = stated_length(req)) {
      if (*stated > request.max_body) return fail("http: the answer from " + request.url + " is larger than allowed");
      if (request.binary) response.bytes.reserve(static_cast<std::size_t>(*stated));
      else response.body.reserve(static_cast<std::size_t>(*stated));
    }
    for (;;) {
      // Waits for some data, not for a full buffer.
      if (!WinHttpQueryDataAvailable(req, nullptr)) return system_error("reading " + request.url);
      auto available = wait(Transfer::Event::data, deadline);
      if (!available) return Unexpected<Error>{available.error()};
      if (*available == 0) break;
      if (!WinHttpReadData(req, transfer.buffer, std::min<DWORD>(*available, sizeof transfer.buffer), nullptr))
        return system_error("reading " + request.url);
      auto got = wait(Transfer::Event::read, deadline);
      if (!got) return Unexpected<Error>{got.error()};
      if (*got == 0) break;
      const std::size_t held = request.binary ? response.bytes.size() : response.body.size();
      if (held + *got > request.max_body)
        return fail("http: the answer from " + request.url + " is larger than allowed");
      if (request.binary) response.bytes.insert(response.bytes.end(), transfer.buffer, transfer.buffer + *got);
      else response.body.append(transfer.buffer, *got);
    }
    return response;
  }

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
  // Asynchronous, so that a transfer's wait can be cut short (see Transfer).
  InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  // Before Windows 8.1 there is no automatic proxy type.
  if (!session)
    session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return system_error("starting WinHTTP");
  // WinHTTP trusts the system's roots only; a private authority is not supported here.
  if (!options.ca_file.empty()) return fail("http: a private certificate authority is not supported by WinHTTP");
  return std::unique_ptr<Client>(std::make_unique<WinHttpClient>(options, std::move(session)));
}

}  // namespace shell::http
