#include "core/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/http_file_server.h"

namespace core {
namespace {

namespace fs = std::filesystem;

TEST(HttpClientTest, LoopbackHosts) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a.sh", true},
      {"http://127.3.4.5/x", true},
      {"http://localhost/x", true},
      {"http://LocalHost:9/x", true},
      {"http://[::1]:8080/x", true},
      {"127.0.0.1:8080/x", true},
      {"http://128.0.0.1/x", false},
      {"http://10.0.0.1/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://localhost.example.com/x", false},
      {"http://[::2]/x", false},
      {"not a url at all", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackUrl(c.url), c.loopback) << c.url;
}

TEST(HttpClientTest, StatusAndBodyOfAnyAnswer) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("http_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string bytes = "#!/bin/sh\n";
  bytes += std::string("\0\x01\xff", 3);
  std::ofstream(dir / "a.sh", std::ios::binary) << bytes;
  support::HttpFileServer server(dir);
  server.SetStatus("/gone", 500);

  auto ok = HttpGet(server.url() + "a.sh");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, bytes);

  auto missing = HttpGet(server.url() + "nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto failing = HttpGet(server.url() + "gone");
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 500);

  auto too_big = HttpGet(server.url() + "a.sh", {.max_body_bytes = 4});
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("exceeds 4 bytes"), std::string::npos);
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/a.sh", "/nothing", "/gone", "/a.sh"}));
  fs::remove_all(dir);
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTest, LoopbackBypassesTheProxyOthersUseIt) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("proxy_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.sh") << "echo\n";
  // The file server doubles as the proxy: a proxied request names the whole URL in its
  // request line. The .invalid host is never resolved, since the proxy is asked instead.
  support::HttpFileServer server(dir);
  ScopedEnv proxy("http_proxy", server.url());
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");

  auto direct = HttpGet(server.url() + "a.sh");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->status, 200);
  auto proxied = HttpGet("http://plugins.example.invalid/a.sh");
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(server.Requests(),
            (std::vector<std::string>{"/a.sh", "http://plugins.example.invalid/a.sh"}));
  fs::remove_all(dir);
}

TEST(HttpClientTest, SilentServerTimesOut) {
  // A listening socket that never accepts: the kernel completes the handshake and the
  // request then waits for an answer that never comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a";

  auto r = HttpGet(url, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Timeout"), std::string::npos) << r.error();
  ::close(fd);

  auto refused = HttpGet(url, {.timeout = std::chrono::milliseconds(2000)});
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace core
