// The Linux HTTP client never sends loopback through a proxy. GIO reads the
// proxy variables once per process, so this program sets them in main, to a
// recording proxy of its own, before anything asks GIO for a resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../src/common/http.hpp"
#include "../../src/os/posix/http_soup.hpp"

namespace {

// Listens on one loopback address; records the first line of each connection
// and answers it with `reply`, then closes.
class Listener {
 public:
  Listener(const std::string& address, std::string reply) : reply_(std::move(reply)) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (fd_ < 0 || ::bind(fd_, addr, len) != 0 || ::listen(fd_, 16) != 0) {
      ok_ = false;
      return;
    }
    ::getsockname(fd_, addr, &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  void run() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[2048];
      // A request's head, or the first bytes of a TLS hello (no text).
      for (;;) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
        if (head.find("\r\n\r\n") != std::string::npos || !std::isalpha(static_cast<unsigned char>(head[0]))) break;
      }
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(head.substr(0, head.find("\r\n")));
      }
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = true;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

const std::string served = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndirect";

Listener* proxy = nullptr;
std::string proxy_uri() { return "http://127.0.0.1:" + std::to_string(proxy->port()); }

std::vector<std::string> lookup(GProxyResolver* resolver, const std::string& uri) {
  std::vector<std::string> out;
  GError* error = nullptr;
  char** answer = g_proxy_resolver_lookup(resolver, uri.c_str(), nullptr, &error);
  if (!answer) {
    out.push_back(std::string("error: ") + (error ? error->message : "?"));
    g_clear_error(&error);
    return out;
  }
  for (char** p = answer; *p; ++p) out.emplace_back(*p);
  g_strfreev(answer);
  return out;
}

std::vector<std::string> lookup_async(GProxyResolver* resolver, const std::string& uri) {
  struct Wait {
    std::vector<std::string> out;
    bool done = false;
  } wait;
  g_proxy_resolver_lookup_async(
      resolver, uri.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        char** answer = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
        if (!answer) {
          w->out.push_back(std::string("error: ") + (error ? error->message : "?"));
          g_clear_error(&error);
        } else {
          for (char** p = answer; *p; ++p) w->out.emplace_back(*p);
          g_strfreev(answer);
        }
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  return wait.out;
}

// The rule itself, over a fixed proxy: loopback is direct, both ways of
// asking; everything else, including look-alikes of this machine, is the
// fallback's.
TEST(LoopbackProxy, TheResolverAnswersDirectForLoopbackOnly) {
  GProxyResolver* fixed = g_simple_proxy_resolver_new("http://proxy.test:3128", nullptr);
  GProxyResolver* resolver = shell::http::loopback_direct_resolver(fixed);
  struct Case {
    const char* uri;
    bool direct;
  };
  const Case cases[] = {
      {"http://localhost:8080", true},        {"http://LocalHost:80", true},        {"https://localhost:443", true},
      {"http://127.0.0.1:8080", true},        {"http://127.45.6.7:80", true},       {"http://[::1]:8080", true},
      {"https://127.0.0.1:443", true},        {"https://music.example:443", false}, {"http://0.0.0.0:80", false},
      {"http://localhost.example:80", false}, {"http://128.0.0.1:80", false},       {"http://[::2]:80", false},
      {"http://2130706433:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::vector<std::string> expected{c.direct ? "direct://" : "http://proxy.test:3128"};
    EXPECT_EQ(lookup(resolver, c.uri), expected);
    EXPECT_EQ(lookup_async(resolver, c.uri), expected);
  }
  g_object_unref(resolver);
  g_object_unref(fixed);
}

// Through the client, with every proxy variable naming the recording proxy:
// each loopback spelling reaches its server directly and the proxy sees
// nothing, over plain http and over https (whose handshake the listener
// refuses; what matters is where it went).
TEST(LoopbackProxy, LoopbackRequestsNeverReachTheProxy) {
  // The fault this guards against is live here: GIO's own resolver names the
  // proxy for a loopback address.
  GProxyResolver* machine = g_proxy_resolver_get_default();
  ASSERT_EQ(lookup(machine, "http://127.0.0.1:8080"), std::vector<std::string>{proxy_uri()})
      << "the proxy variables are not in effect; the test would show nothing";

  struct Case {
    const char* bind;
    const char* host;
    const char* scheme;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "http"}, {"127.45.6.7", "127.45.6.7", "http"}, {"::1", "[::1]", "http"},
      {"127.0.0.1", "localhost", "http"}, {"127.0.0.1", "LOCALHOST", "http"},   {"127.0.0.1", "127.0.0.1", "https"},
      {"::1", "[::1]", "https"},
  };
  shell::http::Options options;
  options.user_agent = "test";
  options.connect_timeout = std::chrono::seconds(5);
  options.stall_timeout = std::chrono::seconds(5);
  auto client = shell::http::make_client(options);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    const std::string scheme = c.scheme;
    SCOPED_TRACE(scheme + "://" + c.host);
    Listener server(c.bind, served);
    ASSERT_TRUE(server.ok()) << "cannot listen on " << c.bind;
    proxy->forget();
    const std::string url = scheme + "://" + c.host + ":" + std::to_string(server.port()) + "/song";
    auto got = (*client)->get({url, {}, 1 << 16, std::chrono::seconds(10)});
    EXPECT_EQ(proxy->seen(), std::vector<std::string>{});
    EXPECT_EQ(server.seen().size(), 1u);
    if (server.seen().size() != 1) continue;
    if (scheme == "http") {
      EXPECT_EQ(server.seen()[0], "GET /song HTTP/1.1");
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->body, "direct");
    } else {
      EXPECT_FALSE(got);  // the listener speaks no TLS
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Listener recorder("127.0.0.1", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  if (!recorder.ok()) return 1;
  proxy = &recorder;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, proxy_uri().c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  proxy = nullptr;
  return result;
}
