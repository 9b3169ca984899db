// The HTTP client on Linux: libsoup 3, which WebKitGTK already loads, so the
// update check brings no HTTP or TLS library of its own into the process.
//
// Each transfer runs the synchronous API on the calling thread, with a session
// of its own under a main context of its own (a session is not thread-safe).
// The stop signal, the overall deadline and the connect timeout end a transfer
// through one GCancellable; the stall timeout is the session's I/O timeout.
#include "http_soup.hpp"

#include <libsoup/soup.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../../common/http.hpp"
#include "shell/handle.hpp"

namespace shell::http {
namespace {

template <class T>
using Owned = UniqueHandle<CloseWith<T*, &g_object_unref>>;
using ErrorPtr = UniqueHandle<CloseWith<GError*, &g_error_free>>;
using UriPtr = UniqueHandle<CloseWith<GUri*, &g_uri_unref>>;
using Text = UniqueHandle<CloseWith<char*, &g_free>>;
using Clock = std::chrono::steady_clock;

constexpr int max_redirects = 5;

// Why a transfer was cut short from outside.
enum class Cut { none, stop, deadline, connect, certificate };

// Cancels the transfer when stop is requested, when its deadline passes, or
// when a connection is not made in time. Its thread ends with it.
class Watch {
 public:
  Watch(GCancellable* cancel, Clock::time_point deadline, std::chrono::seconds connect_timeout, const StopSignal* stop)
      : cancel_(cancel), deadline_(deadline), connect_timeout_(connect_timeout) {
    thread_ = std::thread([this] { run(); });
    if (stop) on_stop_ = stop->on_stop([this] { cut_with(Cut::stop); });
  }
  ~Watch() {
    on_stop_ = {};  // no stop callback runs past here
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The transfer's thread: a new connection is being made, or is made.
  void connecting() {
    std::lock_guard lock(mutex_);
    if (!connect_by_) connect_by_ = Clock::now() + connect_timeout_;
    changed_.notify_all();
  }
  void connected() {
    std::lock_guard lock(mutex_);
    connect_by_.reset();
    changed_.notify_all();
  }
  // The transfer's thread: the server's certificate is not trusted.
  void refuse_certificate() { cut_with(Cut::certificate); }
  Cut cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
  }

 private:
  void cut_with(Cut why) {
    {
      std::lock_guard lock(mutex_);
      if (cut_ == Cut::none) cut_ = why;
    }
    g_cancellable_cancel(cancel_);  // thread-safe, wakes a blocked read or connect
  }
  void run() {
    std::unique_lock lock(mutex_);
    while (!done_ && cut_ == Cut::none) {
      const auto now = Clock::now();
      if (now >= deadline_) {
        lock.unlock();
        cut_with(Cut::deadline);
        return;
      }
      if (connect_by_ && now >= *connect_by_) {
        lock.unlock();
        cut_with(Cut::connect);
        return;
      }
      changed_.wait_until(lock, connect_by_ ? std::min(deadline_, *connect_by_) : deadline_);
    }
  }

  GCancellable* cancel_;
  const Clock::time_point deadline_;
  const std::chrono::seconds connect_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> connect_by_;
  bool done_ = false;
  Cut cut_ = Cut::none;
  std::thread thread_;
  StopSignal::Callback on_stop_;
};

// libsoup reports each new connection's steps on its message (none when a
// kept-alive one is reused); from resolving to complete (after the TLS
// handshake) is what the connect timeout bounds.
void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (event == G_SOCKET_CLIENT_RESOLVING || event == G_SOCKET_CLIENT_CONNECTING) watch->connecting();
  else if (event == G_SOCKET_CLIENT_COMPLETE) watch->connected();
  // A resumed TLS session skips the handshake's check of the certificate (a
  // session made earlier in the process under other roots would pass), so
  // the peer's errors against this session's roots are looked at here too.
  if (event == G_SOCKET_CLIENT_TLS_HANDSHAKED && G_IS_TLS_CONNECTION(connection) &&
      g_tls_connection_get_peer_certificate_errors(G_TLS_CONNECTION(connection)) != 0)
    watch->refuse_certificate();
}

// A parsed address's host as the address parser gives it (lower case, IPv6 in
// brackets), for is_loopback_host.
std::string host_of(GUri* uri) {
  const char* raw_host = g_uri_get_host(uri);
  Text lower(g_ascii_strdown(raw_host ? raw_host : "", -1));
  std::string host = lower.get();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

// The address as libsoup will use it, held to the same rule as the address as
// written: a look-alike that one parser reads differently does not pass.
Result<UriPtr> soup_address(const std::string& address) {
  if (!transport_allowed(address)) return fail("http: " + address + ": only https, or plain http on this machine");
  ErrorPtr error;
  UriPtr uri(g_uri_parse(address.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), error.put()));
  if (!uri) return fail("http: " + address + ": " + (error ? error.get()->message : "not an address"));
  const std::string scheme = g_uri_get_scheme(uri.get()) ? g_uri_get_scheme(uri.get()) : "";
  const std::string host = host_of(uri.get());
  if (!(scheme == "https" || (scheme == "http" && is_loopback_host(host))) || host.empty())
    return fail("http: " + address + ": only https, or plain http on this machine");
  return uri;
}

// A header libsoup would refuse (with a warning) or that would split the
// request: the transfer fails instead.
bool header_fits(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool followed(guint status) {
  // Any 3xx with a Location, except "not modified" (which has no new address).
  return status >= 300 && status < 400 && status != SOUP_STATUS_NOT_MODIFIED;
}

// The proxy resolver of every session: loopback never goes through a proxy
// (GIO's default, from http_proxy and the like, would send
// http://localhost... there too); anything else is the fallback's to decide.
struct LoopbackDirect {
  GObject parent;
  GProxyResolver* fallback;
};
struct LoopbackDirectClass {
  GObjectClass parent_class;
};

bool names_loopback(const char* uri) {
  UriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  return parsed && is_loopback_host(host_of(parsed.get()));
}
void free_answer(gpointer answer) { g_strfreev(static_cast<char**>(answer)); }
char** direct() {
  char** answer = g_new0(char*, 2);
  answer[0] = g_strdup("direct://");
  return answer;
}
GProxyResolver* fallback_of(GProxyResolver* resolver) {
  return reinterpret_cast<LoopbackDirect*>(resolver)->fallback;
}

gboolean loopback_direct_is_supported(GProxyResolver*) { return TRUE; }
char** loopback_direct_lookup(GProxyResolver* resolver, const char* uri, GCancellable* cancel, GError** error) {
  if (names_loopback(uri)) return direct();
  return g_proxy_resolver_lookup(fallback_of(resolver), uri, cancel, error);
}
void loopback_direct_lookup_async(GProxyResolver* resolver, const char* uri, GCancellable* cancel,
                                  GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancel, callback, data);
  if (names_loopback(uri)) {
    g_task_return_pointer(task, direct(), &free_answer);
    g_object_unref(task);
    return;
  }
  g_proxy_resolver_lookup_async(
      fallback_of(resolver), uri, cancel,
      [](GObject* source, GAsyncResult* result, gpointer held) {
        auto* pending = static_cast<GTask*>(held);
        GError* error = nullptr;
        char** answer = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
        if (answer) g_task_return_pointer(pending, answer, &free_answer);
        else g_task_return_error(pending, error);
        g_object_unref(pending);
      },
      task);
}
char** loopback_direct_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
  return static_cast<char**>(g_task_propagate_pointer(G_TASK(result), error));
}

void loopback_direct_iface_init(GProxyResolverInterface* iface) {
  iface->is_supported = &loopback_direct_is_supported;
  iface->lookup = &loopback_direct_lookup;
  iface->lookup_async = &loopback_direct_lookup_async;
  iface->lookup_finish = &loopback_direct_lookup_finish;
}
void loopback_direct_finalize(GObject* object) {
  g_clear_object(&reinterpret_cast<LoopbackDirect*>(object)->fallback);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

GType loopback_direct_get_type() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(LoopbackDirectClass);
    info.class_init = [](gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = &loopback_direct_finalize; };
    info.instance_size = sizeof(LoopbackDirect);
    const GType t = g_type_register_static(G_TYPE_OBJECT, "LumoraLoopbackDirect", &info, GTypeFlags{});
    GInterfaceInfo resolver{};
    resolver.interface_init = [](gpointer iface, gpointer) {
      loopback_direct_iface_init(static_cast<GProxyResolverInterface*>(iface));
    };
    g_type_add_interface_static(t, G_TYPE_PROXY_RESOLVER, &resolver);
    return t;
  }();
  return type;
}

class SoupClient : public Client {
 public:
  explicit SoupClient(Options options)
      : options_(std::move(options)), resolver_(loopback_direct_resolver(g_proxy_resolver_get_default())) {}

  Result<Response> get(const Request& request) override {
    if (stopped()) return stopped_error(request);
    for (const auto& [name, value] : request.headers)
      if (!header_fits(name, value)) return fail("http: " + request.url + ": a request header is malformed");
    auto first = soup_address(request.url);
    if (!first) return Unexpected<Error>{first.error()};
    // Once on https, a redirect stays there. From plain http (loopback) none
    // is followed, as on Windows: the address rule judges the address asked
    // for, and a redirect could name a look-alike of this machine (0.0.0.0, a
    // host written as one number).
    const bool secure = std::string(g_uri_get_scheme(first->get())) == "https";

    // Sessions, connections and their sources belong to this context, on this
    // thread, for this transfer.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto result = transfer(request, std::move(*first), secure);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
  }

 private:
  Result<Response> transfer(const Request& request, UriPtr uri, bool secure) {
    // Made before the session, so that it outlives the session and every
    // message, whose signals call it.
    Owned<GCancellable> cancel(g_cancellable_new());
    Watch watch(cancel.get(), Clock::now() + request.deadline, options_.connect_timeout, options_.stop);
    Owned<SoupSession> session(soup_session_new());
    if (!session) return fail("http: the client could not start");
    soup_session_set_proxy_resolver(session.get(), resolver_.get());
    // A stalled read or connect fails after this long without a byte.
    soup_session_set_timeout(session.get(), static_cast<guint>(options_.stall_timeout.count()));
    if (!options_.user_agent.empty()) soup_session_set_user_agent(session.get(), options_.user_agent.c_str());
    // The body as sent, as before: no Accept-Encoding, no decoding, so the
    // length cap and a package's bytes are the server's own.
    soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
    if (!options_.ca_file.empty()) {
      ErrorPtr error;
      Owned<GTlsDatabase> roots(g_tls_file_database_new(options_.ca_file.c_str(), error.put()));
      if (!roots)
        return fail("http: the trusted roots in " + options_.ca_file + " could not be read: " +
                    (error ? error.get()->message : "?"));
      soup_session_set_tls_database(session.get(), roots.get());
    }

    auto cut_error = [&](const std::string& address) -> std::optional<Unexpected<Error>> {
      switch (watch.cut()) {
        case Cut::stop: return stopped_error(request);
        case Cut::deadline:
          return fail("http: " + address + ": no answer within " + std::to_string(request.deadline.count()) + " s");
        case Cut::connect:
          return fail("http: " + address + ": no connection within " + std::to_string(options_.connect_timeout.count()) +
                      " s");
        case Cut::certificate: return fail("http: " + address + ": the server's certificate is not trusted");
        case Cut::none: break;
      }
      return std::nullopt;
    };

    std::string address = request.url;
    for (int hop = 0;; ++hop) {
      Owned<SoupMessage> message(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
      if (!message) return fail("http: " + address + ": not an address");
      // Redirects are judged here, from the parsed scheme, not by libsoup.
      soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
      SoupMessageHeaders* out = soup_message_get_request_headers(message.get());
      for (const auto& [name, value] : request.headers) soup_message_headers_append(out, name.c_str(), value.c_str());
      g_signal_connect(message.get(), "network-event", G_CALLBACK(&on_network_event), &watch);

      ErrorPtr error;
      Owned<GInputStream> body(soup_session_send(session.get(), message.get(), cancel.get(), error.put()));
      if (!body) {
        if (auto cut = cut_error(address)) return *cut;
        return fail("http: " + address + ": " + (error ? error.get()->message : "the transfer failed"));
      }
      const guint status = soup_message_get_status(message.get());
      SoupMessageHeaders* in = soup_message_get_response_headers(message.get());
      const char* location = soup_message_headers_get_one(in, "Location");
      if (secure && followed(status) && location) {
        (void)g_input_stream_close(body.get(), cancel.get(), nullptr);
        if (hop == max_redirects) return fail("http: " + request.url + ": more than 5 redirects");
        ErrorPtr bad;
        UriPtr next(g_uri_parse_relative(uri.get(), location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), bad.put()));
        if (!next) return fail("http: " + address + " was redirected to an address that does not parse: " + location);
        Text written(g_uri_to_string(next.get()));
        const std::string target = written.get();
        auto parsed = parse_url(target);
        if (!parsed || parsed->scheme != "https")
          return fail("http: " + request.url + " was redirected to " + target + ": a redirect stays on https");
        auto allowed = soup_address(target);
        if (!allowed)
          return fail("http: " + request.url + " was redirected to " + target +
                      ": only https, or plain http on this machine");
        uri = std::move(*allowed);
        address = target;
        continue;
      }

      // A stated length over the limit ends the transfer before any body.
      const bool stated = soup_message_headers_get_encoding(in) == SOUP_ENCODING_CONTENT_LENGTH;
      const goffset length = stated ? soup_message_headers_get_content_length(in) : -1;
      if (length > 0 && static_cast<std::uint64_t>(length) > request.max_body)
        return fail("http: the answer from " + request.url + " is larger than allowed");
      Response response;
      response.status = static_cast<int>(status);
      // Room for the stated length at once, rather than growing by doubling
      // (which holds the old and the new buffer together).
      if (length > 0) {
        if (request.binary) response.bytes.reserve(static_cast<std::size_t>(length));
        else response.body.reserve(static_cast<std::size_t>(length));
      }
      std::vector<char> chunk(64 * 1024);
      std::size_t held = 0;
      for (;;) {
        ErrorPtr read_error;
        const gssize n = g_input_stream_read(body.get(), chunk.data(), chunk.size(), cancel.get(), read_error.put());
        if (n < 0) {
          if (auto cut = cut_error(address)) return *cut;
          return fail("http: " + address + ": " + (read_error ? read_error.get()->message : "the transfer failed"));
        }
        if (n == 0) break;
        if (held + static_cast<std::size_t>(n) > request.max_body)
          return fail("http: the answer from " + request.url + " is larger than allowed");
        held += static_cast<std::size_t>(n);
        if (request.binary) response.bytes.insert(response.bytes.end(), chunk.data(), chunk.data() + n);
        else response.body.append(chunk.data(), static_cast<std::size_t>(n));
      }
      (void)g_input_stream_close(body.get(), nullptr, nullptr);
      return response;
    }
  }

  bool stopped() const { return options_.stop && options_.stop->stop_requested(); }
  static Unexpected<Error> stopped_error(const Request& request) {
    return fail("http: " + request.url + ": stopped, the program is ending");
  }

  Options options_;
  Owned<GProxyResolver> resolver_;
};

}  // namespace

GProxyResolver* loopback_direct_resolver(GProxyResolver* fallback) {
  auto* resolver = static_cast<LoopbackDirect*>(g_object_new(loopback_direct_get_type(), nullptr));
  resolver->fallback = G_PROXY_RESOLVER(g_object_ref(fallback));
  return G_PROXY_RESOLVER(resolver);
}

Result<std::unique_ptr<Client>> make_client(const Options& options) {
  return std::unique_ptr<Client>(std::make_unique<SoupClient>(options));
}

}  // namespace shell::http
