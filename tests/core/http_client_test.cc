#include "core/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "support/http_file_server.h"
#include "support/scoped_env.h"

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
      {"HTTP://[::1]/x", true},
      {"http://user:secret@127.0.0.1/x", true},
      {"http://127.0.0.1", true},
      {"http://127.1:8080/x", true},
      {"http://localhost@example.com/x", false},
      {"http://example.com/?next=http://127.0.0.1/", false},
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
TEST(HttpClientTest, LoopbackBypassesTheProxyOthersUseIt) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("proxy_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.sh") << "echo\n";
  // The file server doubles as the proxy: a proxied request names the whole URL in its
  // request line. The .invalid host is never resolved, since the proxy is asked instead.
  support::HttpFileServer server(dir);
  support::ScopedEnv proxy("http_proxy", server.url());
  support::ScopedEnv no_proxy("no_proxy", "");
  support::ScopedEnv no_proxy_upper("NO_PROXY", "");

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

// A loopback server whose answer to each connection is whatever the test's handler returns
// for the raw request (head and body as received). One connection at a time; an answer with
// hold set leaves its connection open without more bytes until the server ends.
class ScriptedServer {
 public:
  struct Reply {
    std::string bytes;
    bool hold = false;
  };
  using Handler = std::function<Reply(const std::string& target, const std::string& request)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    port_ = support::ListenOnLoopback(listen_fd_, wake_);
    if (port_ != 0) thread_ = std::thread([this] { Serve(); });
  }

  ~ScriptedServer() {
    if (thread_.joinable()) {
      const char b = 'x';
      static_cast<void>(::write(wake_[1], &b, 1));
      thread_.join();
    }
    for (const int fd : held_) ::close(fd);
    for (const int fd : {listen_fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Request targets received so far, in order.
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that stops mid-request must not stall the server for long.
      timeval tv{.tv_sec = 2, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const std::string request = ReadRequest(fd);
      const std::string target = request.substr(
          request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
        requests_.push_back(request);
      }
      const Reply reply = handler_(target, request);
      size_t off = 0;
      while (off < reply.bytes.size()) {
        const ssize_t n =
            ::send(fd, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (reply.hold) {
        held_.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }

  static std::string ReadRequest(int fd) {
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const size_t cl = in.find("Content-Length: ");
        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0);
      }
    }
    return in;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] ends Serve
  int port_ = 0;
  std::vector<int> held_;  // only the server thread touches it until the destructor joins
  mutable std::mutex mu_;  // State below is protected by mu_
  std::vector<std::string> targets_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClientTest, BodyFramingsAndBrokenAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    size_t max_body_bytes = 1 << 20;
    long status = 0;            // expected status, or 0 when an error is expected
    std::string body_or_error;  // the body, or a part of the error text
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1 << 20, 200, "hello"},
      {"empty 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1 << 20, 404, ""},
      {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", 1 << 20, 204, ""},
      {"500 with a body", "HTTP/1.1 500 Oops\r\ncontent-length: 4\r\n\r\nfail", 1 << 20, 500,
       "fail"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n"
       "A\r\n, world!!!\r\n0\r\nX-Sum: 1\r\n\r\n",
       1 << 20, 200, "hello, world!!!"},
      {"to the close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", 1 << 20, 200,
       "until the end"},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 1 << 20,
       201, "ok"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 1 << 20, 200, "ok"},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123456789", 8, 0,
       "exceeds 8 bytes"},
      {"chunks over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
       8, 0, "exceeds 8 bytes"},
      {"huge chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\nab", 8, 0,
       "exceeds 8 bytes"},
      {"to the close over the limit", "HTTP/1.1 200 OK\r\n\r\n123456789", 8, 0, "exceeds 8 bytes"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1 << 20, 0,
       "partial file"},
      {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       1 << 20, 0, "partial file"},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 1 << 20, 0,
       "bad chunk size"},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 1 << 20, 0,
       "bad Content-Length"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", 1 << 20, 0,
       "bad Content-Length"},
      {"nothing at all", "", 1 << 20, 0, "Server returned nothing"},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n", 1 << 20, 0, "Weird server reply"},
      {"cut inside the head", "HTTP/1.1 200 OK\r\nContent-", 1 << 20, 0, "Weird server reply"},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + std::string(200 * 1024, 'a'), 1 << 20, 0,
       "too long"},
  };
  ScriptedServer server([&cases](const std::string& target, const std::string&) {
    return ScriptedServer::Reply{cases.at(std::stoul(target.substr(1))).answer};
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto r =
        HttpGet(server.origin() + "/" + std::to_string(i),
                {.timeout = std::chrono::milliseconds(5000), .max_body_bytes = c.max_body_bytes});
    if (c.status != 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(r->body, c.body_or_error) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << ": status " << r->status;
      EXPECT_NE(r.error().find(c.body_or_error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(HttpClientTest, RedirectsAbsoluteRelativeAndBounded) {
  ScriptedServer* self = nullptr;
  ScriptedServer server([&self](const std::string& target, const std::string&) {
    auto redirect = [](int status, const std::string& location) {
      return ScriptedServer::Reply{"HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " +
                                   location + "\r\nContent-Length: 3\r\n\r\nmov"};
    };
    const std::string host = "127.0.0.1:" + std::to_string(self->port());
    if (target == "/dir/a") return redirect(301, "b/../c?x=1");
    if (target == "/dir/c?x=1") return redirect(302, "http://" + host + "/d");
    if (target == "/d") return redirect(307, "//" + host + "/e#frag");
    if (target == "/e") return redirect(308, "?q=2");
    if (target == "/e?q=2") return redirect(303, "./../f");
    if (target == "/ftp") return redirect(302, "ftp://" + host + "/x");
    if (target == "/no-location") return ScriptedServer::Reply{"HTTP/1.1 302 Found\r\n\r\n"};
    if (target.starts_with("/hop/")) {
      const int n = std::stoi(target.substr(5));
      const int last = std::stoi(target.substr(target.find('/', 5) + 1));
      if (n < last) {
        return redirect(302, "/hop/" + std::to_string(n + 1) + "/" + std::to_string(last));
      }
    }
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"};
  });
  self = &server;

  auto chain = HttpGet(server.origin() + "/dir/a");
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(chain->status, 200);
  EXPECT_EQ(chain->body, "done");
  EXPECT_EQ(server.Targets(),
            (std::vector<std::string>{"/dir/a", "/dir/c?x=1", "/d", "/e", "/e?q=2", "/f"}));

  struct Case {
    std::string path;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"/hop/0/10", true, ""},  // ten redirects are followed
      {"/hop/0/11", false, "redirects"},
      {"/ftp", false, "Unsupported protocol"},
  };
  for (const Case& c : cases) {
    auto r = HttpGet(server.origin() + c.path);
    if (c.ok) {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.path << ": " << r.error();
    }
  }
  // Without a Location the redirect itself is the answer.
  auto no_location = HttpGet(server.origin() + "/no-location");
  ASSERT_TRUE(no_location);
  EXPECT_EQ(no_location->status, 302);
}

TEST(HttpClientTest, ServerThatNeverAnswersEndsWithinTheTimeout) {
  struct Case {
    const char* name;
    std::string sent_before_silence;
    const char* error;
  };
  const Case cases[] = {
      {"no byte", "", "no answer"},
      {"half a head", "HTTP/1.1 200 OK\r\n", "17 bytes received"},
      {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "bytes received"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&c](const std::string&, const std::string&) {
      return ScriptedServer::Reply{c.sent_before_silence, /*hold=*/true};
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = HttpGet(server.origin() + "/", {.timeout = std::chrono::milliseconds(150)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find("Timeout"), std::string::npos) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    // Generous: the bound is that the request ends, not how promptly on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
  }
}

// A reachability check asks only whether the URL answers: a body that streams for longer than
// the time-out, or one past the body bound, must neither fail it nor be downloaded.
TEST(HttpClientTest, HeadOnlyAnswerEndsAtTheStatusLine) {
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\nthe first bytes of 100 MiB",
      "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
      "HTTP/1.0 404 Not Found\r\n\r\nuntil the server closes",
  };
  const long statuses[] = {200, 503, 404};
  for (size_t i = 0; i < std::size(heads); ++i) {
    ScriptedServer server([&](const std::string&, const std::string&) {
      return ScriptedServer::Reply{heads[i], /*hold=*/true};
    });
    // User information sends the request through libcurl, the rest through the built-in client.
    for (const std::string& url :
         {server.origin() + "/", "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/"}) {
      auto r = HttpGet(url, {.timeout = std::chrono::milliseconds(3000), .read_body = false});
      ASSERT_TRUE(r) << url << ": " << r.error();
      EXPECT_EQ(r->status, statuses[i]) << url;
      EXPECT_EQ(r->body, "") << url;
      // Reading the body instead waits for bytes that never come.
      auto whole = HttpGet(url, {.timeout = std::chrono::milliseconds(300)});
      EXPECT_FALSE(whole) << url;
    }
  }
}

TEST(HttpClientTest, PostSendsBodyAndHeaders) {
  ScriptedServer server([](const std::string&, const std::string&) {
    return ScriptedServer::Reply{
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 27\r\n\r\nmetric and endpoint is null"};
  });
  // Larger than a socket buffer, so the body goes out in several sends.
  std::string body = "[";
  while (body.size() < 600 * 1024) body += R"({"metric":"m","value":1},)";
  body.back() = ']';
  auto r = HttpPost(server.origin() + "/api/update?x=1", "application/json", body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "metric and endpoint is null");
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0];
  const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
  EXPECT_TRUE(head.starts_with("POST /api/update?x=1 HTTP/1.1\r\n")) << head;
  for (const std::string& field :
       {"Host: 127.0.0.1:" + std::to_string(server.port()), std::string("Connection: close"),
        std::string("Content-Type: application/json"),
        "Content-Length: " + std::to_string(body.size())}) {
    EXPECT_NE(head.find("\r\n" + field + "\r\n"), std::string::npos) << field << " in " << head;
  }
  EXPECT_EQ(request.substr(head.size()), body);

  auto injected = HttpPost(server.origin() + "/", "text/plain\r\nX-Evil: 1", "x");
  EXPECT_FALSE(injected);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClientTest, MalformedUrlsAreRefusedWithoutARequest) {
  const char* const urls[] = {
      "http://exa mple.com/", "http://127.0.0.1:99999/", "http://127.0.0.1:8x/", "http://[::1/",
      "http:///path",         "http://a\r\nX-Evil: 1/",  "ftp://127.0.0.1/x",    "",
  };
  for (const char* url : urls) {
    auto r = HttpGet(url, {.timeout = std::chrono::milliseconds(500)});
    EXPECT_FALSE(r) << url;
  }
}

TEST(HttpClientTest, LoopbackIgnoresAnUnreachableProxy) {
  ScriptedServer server([](const std::string&, const std::string&) {
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect"};
  });
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  support::ScopedEnv http_proxy("http_proxy", dead_proxy);
  support::ScopedEnv all_proxy("ALL_PROXY", dead_proxy);
  // localhost goes through the resolver, the address literal does not.
  for (const std::string& origin :
       {server.origin(), "http://localhost:" + std::to_string(server.port())}) {
    auto r = HttpGet(origin + "/x", {.timeout = std::chrono::milliseconds(3000)});
    ASSERT_TRUE(r) << origin << ": " << r.error();
    EXPECT_EQ(r->body, "direct") << origin;
  }
}

TEST(HttpClientTest, HttpsIsHandedToCurl) {
  const int port = ClosedPort();
  auto r = HttpGet("https://127.0.0.1:" + std::to_string(port) + "/",
                   {.timeout = std::chrono::milliseconds(2000)});
  ASSERT_FALSE(r);
  // The wording of libcurl's connect failure, which the built-in client does not use.
  EXPECT_NE(r.error().find("Failed to connect to 127.0.0.1 port " + std::to_string(port)),
            std::string::npos)
      << r.error();
}

}  // namespace
}  // namespace core
