// The HTTP client on Linux: libcurl.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "../common/http.hpp"
#include "shell/handle.hpp"

namespace shell::http {
namespace {

using Easy = UniqueHandle<CloseWith<CURL*, &curl_easy_cleanup>>;
using HeaderList = UniqueHandle<CloseWith<curl_slist*, &curl_slist_free_all>>;

struct Sink {
  CURL* curl = nullptr;
  bool binary = false;
  std::string body;
  std::vector<unsigned char> bytes;
  std::size_t limit = 0;
  bool over = false;
  bool sized = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  const std::size_t held = sink->binary ? sink->bytes.size() : sink->body.size();
  if (held + n > sink->limit) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  if (!sink->sized) {
    // Room for the stated length at once, rather than growing by doubling
    // (which holds the old and the new buffer together).
    sink->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= sink->limit) {
      if (sink->binary) sink->bytes.reserve(static_cast<std::size_t>(length));
      else sink->body.reserve(static_cast<std::size_t>(length));
    }
  }
  if (sink->binary) sink->bytes.insert(sink->bytes.end(), data, data + n);
  else sink->body.append(data, n);
  return n;
}

// Called at least about once a second, and on every piece of data: a nonzero
// answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopSignal*>(user)->stop_requested() ? 1 : 0;
}

class CurlClient : public Client {
 public:
  explicit CurlClient(Options options) : options_(std::move(options)) {}

  Result<Response> get(const Request& request) override {
    if (stopped()) return stopped_error(request);
    Easy curl(curl_easy_init());
    if (!curl) return fail("http: the client could not start");
    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (!next) return fail("http: out of memory");
      (void)headers.release();
      headers.reset(next);
    }
    auto url = parse_url(request.url);
    if (!url || !transport_allowed(request.url))
      return fail("http: " + request.url + ": only https, or plain http on this machine");
    // Once on https, a redirect stays there. From plain http (loopback) none
    // is followed, as on Windows: the address rule judges the address asked
    // for, and libcurl would reach a look-alike of this machine (0.0.0.0, a
    // host written as one number) before any check of where it ended.
    const bool secure = url->scheme == "https";
    Sink sink;
    sink.curl = curl.get();
    sink.binary = request.binary;
    sink.limit = request.max_body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // other threads are running
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, secure ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.deadline.count()));
    // A stated length over the limit ends the transfer before any body.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (options_.stop) {
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, options_.stop);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK && stopped()) return stopped_error(request);
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
      return fail("http: the answer from " + request.url + " is larger than allowed");
    if (rc != CURLE_OK) return fail("http: " + request.url + ": " + curl_easy_strerror(rc));
    // Where the redirects ended must be allowed too.
    const char* reached = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &reached);
    if (!reached || !transport_allowed(reached))
      return fail("http: " + request.url + " was redirected to " + (reached ? reached : "?") +
                  ": only https, or plain http on this machine");
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<int>(status), std::move(sink.body), std::move(sink.bytes)};
  }

 private:
  bool stopped() const { return options_.stop && options_.stop->stop_requested(); }
  static Unexpected<Error> stopped_error(const Request& request) {
    return fail("http: " + request.url + ": stopped, the program is ending");
  }

  Options options_;
};

}  // namespace

Result<std::unique_ptr<Client>> make_client(const Options& options) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return fail(std::string("http: libcurl could not start: ") + curl_easy_strerror(init));
  return std::unique_ptr<Client>(std::make_unique<CurlClient>(options));
}

}  // namespace shell::http
