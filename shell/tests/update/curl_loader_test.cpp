// libcurl is opened with the first transfer, not loaded with the program: a
// process that links the HTTP client has none of the TLS stack mapped until
// then, and the transfer itself works through the library it opened.
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <string>

#include "../../src/common/http.hpp"
#include "loopback_server.hpp"

namespace {

// Whether a library whose path contains `name` is mapped in this process.
bool mapped(const char* name) {
  struct Look {
    const char* name;
    bool found = false;
  } look{name};
  dl_iterate_phdr(
      +[](dl_phdr_info* info, size_t, void* data) {
        auto* l = static_cast<Look*>(data);
        if (info->dlpi_name && std::strstr(info->dlpi_name, l->name)) l->found = true;
        return 0;
      },
      &look);
  return look.found;
}

// ctest runs each test in a process of its own, so nothing has opened the
// library before this one.
TEST(CurlLoader, TheLibraryComesWithTheFirstTransfer) {
  for (const char* library : {"libcurl.so", "libssl.so", "libcrypto.so"}) EXPECT_FALSE(mapped(library)) << library;

  update_test::LoopbackServer server;
  server.route("/hello.txt", {200, "hello", {}});
  auto client = shell::http::make_client({});
  ASSERT_TRUE(client) << client.error().message;
  auto answer = (*client)->get({server.origin() + "/hello.txt", {}, 1 << 20, std::chrono::seconds(20)});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");
  EXPECT_TRUE(mapped("libcurl.so"));
}

}  // namespace
