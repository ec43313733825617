// A small HTTP/1.1 server for the local API: listeners, keep-alive, size limits, a router with
// exact paths, and a recovery layer that turns a failing handler into a 500 answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace api {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::string query;   // raw, without '?'
  std::string body;
  std::string accept_encoding;
  // False when the request came in on a listener that is not trusted: local-only routes
  // answer 403 there.
  bool trusted = true;

  // The first value of a query key, percent-decoded; empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = std::string(kTextType);
  std::string body;
  std::string content_encoding;  // "gzip" or empty
  std::string location;          // for redirects

  static HttpResponse Text(int status, std::string body);
  static HttpResponse Json(int status, std::string body);
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// How a route is served.
struct RouteOptions {
  // Changes the configuration, reloads it or looks into the process: served on trusted
  // listeners only, answered 403 on the others.
  bool local_only = false;
  // May wait on a peer or a period (sends, relays, a CPU profile): runs on a worker thread,
  // never on an I/O thread, so that it holds up no other request.
  bool blocking = false;
};

inline constexpr std::string_view kForbiddenText = "403 forbidden: served on 127.0.0.1 only";
// The answer when the bodies being read together would pass their budget.
inline constexpr std::string_view kBodiesBusyText = "503 too many request bodies being read";
// The answer when every worker for blocking handlers is taken.
inline constexpr std::string_view kBusyText = "503 too many requests in flight";

// Exact-path routes per method. A path that is not registered for the method answers 404
// "404 page not found"; one that differs from a registered path of the same method only by a
// trailing slash is redirected (301 for GET, 307 otherwise) with the query kept. A local-only
// route asked for on an untrusted listener answers 403 kForbiddenText.
class Router {
 public:
  void Handle(std::string_view method, std::string path, Handler handler,
              RouteOptions options = {});
  // Runs the matching handler. An exception from it answers 500 and is written to standard
  // error; it never leaves this call.
  HttpResponse Route(const HttpRequest& req) const;
  // True when Route would run a handler marked blocking for req.
  bool Blocking(const HttpRequest& req) const;

 private:
  struct Entry {
    Handler handler;
    RouteOptions options;
  };
  // Read-only once the server starts.
  std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>> routes_;
};

// Connections per listener: the agent's descriptors are shared with collection, shipping, the
// spool and the plugins, which must always find some; local clients need few connections.
inline constexpr size_t kMaxConnections = 128;

// Bytes of request bodies held at once across connections (and servers that share it). A
// body takes its declared length when its head is read, else budget in steps as it comes,
// and gives it back when its handler is done. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(size_t total) : total_(total) {}
  // False, taking nothing, when fewer than n bytes are left.
  bool Take(size_t n);
  void Give(size_t n);
  size_t total() const { return total_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t total_;
  std::atomic<size_t> used_{0};
};

struct HttpServerOptions {
  // Listen addresses (numeric IPv4 or IPv6); duplicates are served by one listener.
  std::vector<std::string> addresses;
  // Listeners on these addresses serve the local-only routes; on every other listener those
  // answer 403.
  std::vector<std::string> trusted_addresses;
  // 0 takes a free port for the first address and the same port for the others.
  uint16_t port = 0;
  size_t header_limit = size_t{1} << 20;  // larger header blocks answer 431
  size_t body_limit = size_t{64} << 20;   // larger bodies answer 413
  // Shared by the bodies of all connections; past it a body answers 503. Null: one of the
  // server's own of body_limit bytes.
  std::shared_ptr<BodyBudget> body_budget;
  // I/O threads: they run the connections and the handlers that are not blocking.
  int threads = 1;
  // Blocking handlers running at once, one worker thread each; one more answers 503 at once.
  int max_blocking = 8;
  // A worker with nothing to do for this long ends.
  int worker_idle_ms = 10000;
  std::string thread_name = "http";
  // Open connections per listener; past it the one that has waited longest for a request is
  // closed for the new one, or the new one is closed when every one is being served.
  size_t max_connections = kMaxConnections;
  // An idle keep-alive connection is closed after this long.
  int idle_timeout_seconds = 60;
};

// Serves a router until Stop or destruction. Thread-safe.
class HttpServer {
 public:
  // Binds every address; the error names the address that failed and why.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> Start(
      Router router, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Closes the listeners and every connection and joins the threads. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace api
