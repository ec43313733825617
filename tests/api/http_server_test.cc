/*
 * Starts HttpServer on loopback addresses and checks it from outside with Client: routing and
 * redirects, limits on headers and bodies, the shared body budget, and bounds on blocking handlers
 * and connections. StartTest serves the fixed routes of TestRouter, while tests that need a stuck
 * handler bring a router of their own. Those follow a strict order: start the held requests, wait
 * until they are inside the handler, probe the server, then release and join. Several tests end
 * with an ordinary request to show that the server survived the refusal.
 */
#include "api/http_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "gate.h"
#include "http_client.h"

namespace api {
namespace {

using apitest::Client;
namespace beast = boost::beast;
namespace http = beast::http;

// The routes differ on purpose in what they reveal. /api/update reports the body size it received,
// /echo returns one query value and one that is absent, and /debug/pprof/ is registered with its
// slash, so that redirects can be seen in both directions.
Router TestRouter() {
  Router r;
  r.Handle("GET", "/api/config", [](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
  r.Handle("POST", "/api/update", [](const HttpRequest& q) {
    return HttpResponse::Text(200, "got " + std::to_string(q.body.size()));
  });
  r.Handle("GET", "/debug/pprof/",
           [](const HttpRequest&) { return HttpResponse::Text(200, "ix"); });
  r.Handle("GET", "/echo", [](const HttpRequest& q) {
    return HttpResponse::Text(200, q.QueryValue("addr") + "|" + q.QueryValue("none"));
  });
  r.Handle("GET", "/throw",
           [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
  return r;
}

// Fills in a loopback address when none is given. If the start fails, the error is recorded and
// null returned, so callers must check the pointer before they use it.
std::unique_ptr<HttpServer> StartTest(HttpServerOptions opt = {}) {
  if (opt.addresses.empty()) opt.addresses = {"127.0.0.1"};
  auto server = HttpServer::Start(TestRouter(), std::move(opt));
  EXPECT_TRUE(server.has_value()) << server.error();
  return server ? std::move(*server) : nullptr;
}

TEST(RouterTest, RoutesRedirectsAndMisses) {
  struct Case {
    std::string method, target;
    int status;
    std::string content_type, body, location;
  };
  // A slash is added or dropped only when the same method has a route under the other spelling:
  // GET /api/config/ is redirected, while POST to it is 404. The query survives a redirect, and
  // %3A reaches the handler decoded as a colon.
  const std::vector<Case> cases = {
      {"GET", "/api/config", 200, std::string(kJsonType), "{}", ""},
      {"GET", "/api/config/", 301, "", "", "/api/config"},
      {"GET", "/api/config/?a=b", 301, "", "", "/api/config?a=b"},
      {"POST", "/api/update/", 307, "", "", "/api/update"},
      {"GET", "/debug/pprof", 301, "", "", "/debug/pprof/"},
      {"POST", "/api/config", 404, std::string(kTextType), "404 page not found", ""},
      {"POST", "/api/config/", 404, std::string(kTextType), "404 page not found", ""},
      {"GET", "/api/update", 404, std::string(kTextType), "404 page not found", ""},
      {"GET", "/nothing", 404, std::string(kTextType), "404 page not found", ""},
      {"GET", "/", 404, std::string(kTextType), "404 page not found", ""},
      {"GET", "/echo?addr=10.0.0.1%3A2181&x=1", 200, std::string(kTextType), "10.0.0.1:2181|", ""},
  };
  auto server = StartTest();
  ASSERT_TRUE(server);
  // All cases share this one connection, so each answer, redirects and misses included, must leave
  // it usable.
  Client client(server->port());
  ASSERT_TRUE(client.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = client.Send(c.method, c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // An empty expected content type or body means "not checked", as for redirects. The location
    // is compared in each case, so the other answers must not carry one.
    if (!c.content_type.empty()) {
      EXPECT_EQ(reply->content_type, c.content_type);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body);
    }
    EXPECT_EQ(reply->location, c.location);
    EXPECT_TRUE(reply->keep_alive);
  }
}

// An exception from a handler must cost only its own request: both the same connection and a new
// one are served afterwards.
TEST(HttpServerTest, FailingHandlerAnswers500AndTheConnectionGoesOn) {
  auto server = StartTest();
  ASSERT_TRUE(server);
  Client client(server->port());
  auto failed = client.Get("/throw");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  auto next = client.Get("/api/config");
  ASSERT_TRUE(next) << client.error().message();
  EXPECT_EQ(next->status, 200);
  Client other(server->port());
  auto fresh = other.Get("/api/config");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
}

TEST(HttpServerTest, HeaderBlockOverTheLimitAnswers431) {
  auto server = StartTest();
  ASSERT_TRUE(server);
  Client client(server->port());
  std::string req = "GET /api/config HTTP/1.1\r\nHost: x\r\nX-Big: ";
  // The value alone is 16 bytes over 1 MiB, before the request line and other headers are counted.
  req.append((size_t{1} << 20) + 16, 'a');
  req += "\r\n\r\n";
  auto reply = client.Raw(req);
  ASSERT_TRUE(reply) << client.error().message();
  EXPECT_EQ(reply->status, 431);

  // Just under the limit is served (fields of up to 64 KiB each).
  Client small(server->port());
  std::string ok = "GET /api/config HTTP/1.1\r\nHost: x\r\n";
  // Sixteen values of 60000 bytes make 960000, which with the names stays under 1048576, and each
  // value is under 65536. So neither the limit on the block nor the one on a single field applies.
  for (int i = 0; i < 16; ++i) {
    ok += "X-Big-" + std::to_string(i) + ": " + std::string(60000, 'a') + "\r\n";
  }
  ok += "\r\n";
  auto served = small.Raw(ok);
  ASSERT_TRUE(served) << small.error().message();
  EXPECT_EQ(served->status, 200);

  Client after(server->port());
  auto next = after.Get("/api/config");
  ASSERT_TRUE(next) << after.error().message();
  EXPECT_EQ(next->status, 200);
}

// A single field is kept in at most 64 KiB; a longer header or trailer value is answered 431
// and the connection closed, and the server goes on.
TEST(HttpServerTest, FieldValueOver64KiBAnswers431ThenCloses) {
  auto server = StartTest();
  ASSERT_TRUE(server);
  // 100000 bytes is over 64 KiB but far below 1 MiB, so it is the limit on a single field that
  // refuses these requests and not the one on the whole block.
  const std::string big(100000, 'b');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"header value", "GET /api/config HTTP/1.1\r\nHost: x\r\nX-One: " + big + "\r\n\r\n"},
      {"header name", "GET /api/config HTTP/1.1\r\nHost: x\r\nX" + big + ": 1\r\n\r\n"},
      {"trailer value",
       "POST /api/update HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: X-Sum\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: " +
           big + "\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Client one(server->port());
    auto reply = one.Raw(bytes);
    ASSERT_TRUE(reply) << one.error().message();
    EXPECT_EQ(reply->status, 431);
    EXPECT_FALSE(reply->keep_alive);
    EXPECT_TRUE(one.ClosedByPeer());
  }
  Client after(server->port());
  auto next = after.Get("/api/config");
  ASSERT_TRUE(next) << after.error().message();
  EXPECT_EQ(next->status, 200);
}

// HEAD is not routed: it answers 404 with the headers a GET would have and no body, so the
// next answer on the same kept-alive connection is read from its start.
TEST(HttpServerTest, HeadAnswerHasNoBodyAndTheConnectionGoesOn) {
  auto server = StartTest();
  ASSERT_TRUE(server);
  Client client(server->port());
  for (const char* target : {"/api/config", "/nothing"}) {
    SCOPED_TRACE(target);
    auto head = client.Send("HEAD", target);
    ASSERT_TRUE(head) << client.error().message();
    EXPECT_EQ(head->status, 404);
    EXPECT_EQ(head->body, "");
    // 18 is the length of "404 page not found". /api/config gets the same answer, since its route
    // is for GET only.
    EXPECT_EQ(head->content_length, "18");
    EXPECT_TRUE(head->keep_alive);
    // If the HEAD answer had sent its body, those bytes would be read here as the start of this
    // answer and the parse would fail.
    auto get = client.Get("/api/config");
    ASSERT_TRUE(get) << client.error().message();
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "{}");
  }
}

TEST(HttpServerTest, BodyOverTheLimitAnswers413BeforeItIsSent) {
  auto server = StartTest();
  ASSERT_TRUE(server);
  Client client(server->port());
  // Only the header is written: the declared length alone is refused.
  const std::string head = "POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string((size_t{64} << 20) + 1) + "\r\n\r\n";
  auto reply = client.Raw(head);
  ASSERT_TRUE(reply) << client.error().message();
  EXPECT_EQ(reply->status, 413);
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST(HttpServerTest, StreamedBodyOverASmallLimitAnswers413) {
  HttpServerOptions opt;
  opt.body_limit = 1000;
  auto server = StartTest(opt);
  ASSERT_TRUE(server);
  Client client(server->port());
  std::string chunked =
      "POST /api/update HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 500 bytes, 1f4 in hex. No total is declared, so the limit of 1000 can be passed
  // only while reading, here in the third chunk.
  for (int i = 0; i < 3; ++i) chunked += "1f4\r\n" + std::string(500, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  auto reply = client.Raw(chunked);
  ASSERT_TRUE(reply) << client.error().message();
  EXPECT_EQ(reply->status, 413);

  // Exactly 1000 bytes is still accepted, so the limit is inclusive.
  Client fits(server->port());
  auto ok = fits.Post("/api/update", std::string(1000, 'y'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "got 1000");
}

// Bodies being read on all connections share one budget: a second body that would pass it is
// refused at once with 503 while the first is still coming; one body over the limit alone is 413.
TEST(HttpServerTest, BodiesInFlightShareOneBudget) {
  HttpServerOptions opt;
  opt.body_limit = 1000;
  // The test keeps its own pointer to the budget and can read used() while the server draws on it.
  opt.body_budget = std::make_shared<BodyBudget>(1500);
  auto server = StartTest(opt);
  ASSERT_TRUE(server);
  const auto head = [](size_t length) {
    return "POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket unfinished(ioc);
  unfinished.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  // Sends the header and only 10 of the 1000 declared bytes, so this body stays in flight until
  // the test completes it.
  boost::asio::write(unfinished, boost::asio::buffer(head(1000) + std::string(10, 'x')));
  // Its head is read and its length taken from the budget before the others come.
  for (int i = 0; i < 2000 && opt.body_budget->used() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(opt.body_budget->used(), 1000u);

  struct Case {
    size_t length;
    int status;
  };
  // With 1000 already in use, 600 would make 1600 and passes 1500, so it gets 503. 1001 is over
  // body_limit by itself and gets 413. 400 makes 1400 and fits.
  for (const Case& c : {Case{600, 503}, Case{1001, 413}, Case{400, 200}}) {
    SCOPED_TRACE(c.length);
    Client other(server->port());
    auto reply = other.Raw(head(c.length) + std::string(c.length, 'y'));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(reply->body, kBodiesBusyText);
    }
  }
  // The refused bodies and the finished one hold nothing any more; only the unfinished body still
  // counts.
  EXPECT_EQ(opt.body_budget->used(), 1000u);
  boost::asio::write(unfinished, boost::asio::buffer(std::string(990, 'x')));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(unfinished, buf, res);
  EXPECT_EQ(res.body(), "got 1000");
  Client fits(server->port());
  // Another 1000 fits only because the first body has given its share back; together they would
  // need 2000.
  auto ok = fits.Post("/api/update", std::string(1000, 'z'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "got 1000");
  EXPECT_EQ(opt.body_budget->used(), 0u);
}

// A second bind to the same address and port would fail, so the repeated entry has to be dropped
// for the start to succeed.
TEST(HttpServerTest, DuplicateAddressesShareOneListener) {
  HttpServerOptions opt;
  opt.addresses = {"127.0.0.1", "127.0.0.1"};
  auto server = StartTest(opt);
  ASSERT_TRUE(server);
  Client client(server->port());
  auto reply = client.Get("/api/config");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(HttpServerTest, SecondServerOnTheSamePortFails) {
  auto first = StartTest();
  ASSERT_TRUE(first);
  HttpServerOptions opt;
  opt.addresses = {"127.0.0.1"};
  // Asks for the port that the first server holds. The error must name the address and port that
  // could not be opened.
  opt.port = first->port();
  auto second = HttpServer::Start(TestRouter(), opt);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("127.0.0.1:" + std::to_string(first->port())), std::string::npos)
      << second.error();
}

// The server has a single port(), so the port found for one address must be used for the other
// too.
TEST(HttpServerTest, TwoAddressesOnePort) {
  HttpServerOptions opt;
  opt.addresses = {"127.0.0.2", "127.0.0.1"};
  auto server = StartTest(opt);
  ASSERT_TRUE(server);
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    Client client(server->port(), host);
    auto reply = client.Get("/api/config");
    ASSERT_TRUE(reply) << host;
    EXPECT_EQ(reply->status, 200);
  }
}

TEST(HttpServerTest, ABlockedHandlerDoesNotHoldOtherConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Router r;
  // Not marked as blocking. With two threads, one can sit in this handler while the other serves
  // /fast.
  r.Handle("GET", "/slow", [&](const HttpRequest&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return HttpResponse::Text(200, "slow");
  });
  r.Handle("GET", "/fast", [](const HttpRequest&) { return HttpResponse::Text(200, "fast"); });
  HttpServerOptions opt;
  opt.addresses = {"127.0.0.1"};
  opt.threads = 2;
  auto server = HttpServer::Start(std::move(r), opt);
  ASSERT_TRUE(server) << server.error();
  std::optional<apitest::Reply> slow_reply;
  std::thread slow([&] {
    Client c((*server)->port());
    slow_reply = c.Get("/slow");
  });
  {
    std::unique_lock lock(mu);
    // Without this wait /fast could be answered before /slow had begun, and the test would prove
    // nothing.
    cv.wait(lock, [&] { return entered; });
  }
  Client fast((*server)->port());
  auto reply = fast.Get("/fast");
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the handler cannot check the old value and then miss the
    // notification.
    release = true;
  }
  cv.notify_all();
  slow.join();
  // The replies are checked only after the join, because a failed ASSERT returns at once, and
  // destroying a thread that was not joined ends the program.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fast");
  ASSERT_TRUE(slow_reply);
  EXPECT_EQ(slow_reply->body, "slow");
}

// Blocking handlers run on workers of their own: while max_blocking of them are held, other
// routes are answered and one more blocking request is refused at once with 503.
TEST(HttpServerTest, HeldBlockingHandlersDelayNoOtherAndThePoolIsBounded) {
  constexpr int kMax = 3;
  apitest::Gate gate;
  Router r;
  r.Handle("GET", "/slow",
           [&](const HttpRequest&) {
             gate.Pass();
             return HttpResponse::Text(200, "slow");
           },
           {.blocking = true});
  r.Handle("GET", "/fast", [](const HttpRequest&) { return HttpResponse::Text(200, "fast"); });
  HttpServerOptions opt;
  opt.addresses = {"127.0.0.1"};
  opt.max_blocking = kMax;
  auto server = HttpServer::Start(std::move(r), opt);
  ASSERT_TRUE(server) << server.error();
  const uint16_t port = (*server)->port();

  std::vector<std::optional<apitest::Reply>> held(kMax);
  std::vector<std::thread> clients;
  for (int i = 0; i < kMax; ++i) {
    // Takes i by value, as the loop goes on while the thread runs; each thread fills its own
    // element of held.
    clients.emplace_back([&, i] { held[i] = Client(port).Get("/slow"); });
  }
  // All three workers must be taken before the next requests, or the fourth /slow could still find
  // one free and wait at the gate.
  gate.WaitHeld(kMax);

  Client fast(port);
  for (int i = 0; i < 3; ++i) {
    auto reply = fast.Get("/fast");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "fast");
  }
  Client over(port);
  auto refused = over.Get("/slow");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, kBusyText);
  // The refusal keeps the connection open, and the same client uses it again below.
  EXPECT_TRUE(refused->keep_alive);

  gate.Open();
  for (auto& t : clients) t.join();
  for (const auto& reply : held) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow");
  }
  // The workers are free again; the refused connection is still usable.
  auto again = over.Get("/slow");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "slow");
}

// Sockets open in this process (each test client's io_context holds other descriptors too).
size_t OpenSockets() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
  }
  return n;
}

// Idle connections far past the bound neither take the descriptors nor lock out a new client:
// the longest-waiting one is closed for each newcomer.
TEST(HttpServerTest, IdleConnectionsPastTheBoundCloseTheOldest) {
  constexpr size_t kMax = 8;
  constexpr size_t kIdle = kMax + 40;
  HttpServerOptions opt;
  opt.max_connections = kMax;
  auto server = StartTest(opt);
  ASSERT_TRUE(server);
  // Taken after the start, so that the server's listener is not counted as a connection later.
  const size_t before = OpenSockets();
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  Client fresh(server->port());
  auto reply = fresh.Get("/api/config");
  ASSERT_TRUE(reply) << fresh.error().message();
  EXPECT_EQ(reply->status, 200);
  // Evictions are closed on the server's thread; the first of the idle clients was closed.
  EXPECT_TRUE(idle.front()->ClosedByPeer());
  // Both ends of each connection live in this process. Taking away the earlier sockets, the 48
  // idle clients and the fresh one leaves the server's ends, of which at most 10 may remain.
  // Without eviction there would be 49.
  const size_t server_side = OpenSockets() - before - kIdle - 1;
  EXPECT_LE(server_side, kMax + 2);

  // A connection in the middle of being served is not closed for a newcomer.
  auto again = fresh.Get("/api/config");
  ASSERT_TRUE(again) << fresh.error().message();
}

TEST(HttpServerTest, StopClosesListeners) {
  auto server = StartTest();
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  server->Stop();
  // A second Stop must do no harm.
  server->Stop();
  Client client(port);
  // Either a refused connection or one that gets no answer counts as stopped; the request is tried
  // only if the connection was made.
  EXPECT_FALSE(client.connected() && client.Get("/api/config").has_value());
}

}  // namespace
}  // namespace api
