/*
 * Checks how shell::parse_url splits an address into scheme, host, port, path and query, which
 * texts it refuses, and what origin and host_port build from the parts. The parsing cases sit in a
 * table run by one loop, so a new case is one more row. The last test covers host_is_or_under,
 * which compares plain host names and needs no parsed address.
 */
#include "shell/url.hpp"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;
  int port;  // -1: none
  const char* path;
  const char* query;
};

TEST(Url, ParsesLikeABrowser) {
  // Scheme and host come out in lower case, user names and fragments are dropped, and an empty
  // path becomes a slash. A port equal to the scheme's default counts as none: https with 443
  // gives -1, with 8443 it gives 8443. Without the two slashes there is no host, and the rest is
  // the path.
  const UrlCase cases[] = {
      {"https://Music.Example.COM/music?x=1#top", "https", "music.example.com", -1, "/music", "x=1"},
      {"HTTP://localhost:8787", "http", "localhost", 8787, "/", ""},
      {"https://host:443/a", "https", "host", -1, "/a", ""},
      {"http://host:80/", "http", "host", -1, "/", ""},
      {"https://host:8443/", "https", "host", 8443, "/", ""},
      {"http://user:pw@host.example/p", "http", "host.example", -1, "/p", ""},
      {"http://[::1]:9000/x", "http", "[::1]", 9000, "/x", ""},
      {"http://127.0.0.1/", "http", "127.0.0.1", -1, "/", ""},
      {"lumora://lumora.localhost/index.html", "lumora", "lumora.localhost", -1, "/index.html", ""},
      {"about:blank", "about", "", -1, "blank", ""},
      {"mailto:someone@example.org", "mailto", "", -1, "someone@example.org", ""},
      {"https://h/__app/update/?a#b", "https", "h", -1, "/__app/update/", "a"},
      // A data: address keeps its body as written, spaces and all.
      {"data:text/html,hello world", "data", "", -1, "text/html,hello world", ""},
  };
  for (const auto& c : cases) {
    auto url = shell::parse_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port ? int(*url->port) : -1, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    // The original text is kept unchanged, even where the parts were normalised.
    EXPECT_EQ(url->text, c.text);
  }
}

TEST(Url, RefusesWhatIsNoAddress) {
  // Among these, 99999 is beyond the highest port, 65535, and a scheme may not begin with a digit.
  for (const char* text : {"", "no-scheme", "://x", "1http://x", "http://host:99999/", "http://host:8a/",
                           "http://", "http://[::1/", "http://a b/", "http://a\n/"})
    EXPECT_FALSE(shell::parse_url(text)) << text;
}

TEST(Url, OriginAndHostPort) {
  EXPECT_EQ(shell::parse_url("https://A.b:443/x")->origin(), "https://a.b");
  EXPECT_EQ(shell::parse_url("http://a.b:8080/x")->origin(), "http://a.b:8080");
  EXPECT_EQ(shell::parse_url("http://a.b:8080/x")->host_port(), "a.b:8080");
  // An address without a host has no origin to name, so the result is empty.
  EXPECT_EQ(shell::parse_url("data:text/plain,hi")->origin(), "");
}

TEST(Url, HostIsOrUnder) {
  EXPECT_TRUE(shell::host_is_or_under("music.example", "music.example"));
  EXPECT_TRUE(shell::host_is_or_under("cdn.music.example", "music.example"));
  // The match must begin at a dot; a plain comparison of endings would accept this one.
  EXPECT_FALSE(shell::host_is_or_under("notmusic.example", "music.example"));
  EXPECT_FALSE(shell::host_is_or_under(".music.example", "music.example"));
  EXPECT_FALSE(shell::host_is_or_under("music.example.evil", "music.example"));
  // An empty domain matches nothing, though every name ends with the empty string.
  EXPECT_FALSE(shell::host_is_or_under("anything", ""));
}

}  // namespace
