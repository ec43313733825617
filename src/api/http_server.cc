#include "api/http_server.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/mutex.h"
#include "core/task_group.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Returns -1 for anything but a hex digit, which callers test before using the value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: '+' is a blank, %XX a byte; a broken escape is kept as written.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view ReasonText(int status) {
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string_view(r.data(), r.size());
}

// What a browser shows for a redirect; clients follow the Location header.
std::string RedirectBody(int status, const std::string& location) {
  return "<a href=\"" + location + "\">" + std::string(ReasonText(status)) + "</a>.\n\n";
}

}  // namespace

// The first matching key wins, and keys are decoded before the comparison. A key without `=`, a
// key with an empty value and an absent key all give an empty string.
std::string HttpRequest::QueryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return {};
}

bool BodyBudget::Take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > total_ || used > total_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

HttpResponse HttpResponse::Text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = std::string(kJsonType);
  r.body = std::move(body);
  return r;
}

void Router::Handle(std::string_view method, std::string path, Handler handler,
                    RouteOptions options) {
  routes_[std::string(method)][std::move(path)] = Entry{std::move(handler), options};
}

bool Router::Blocking(const HttpRequest& req) const {
  const auto by_method = routes_.find(req.method);
  if (by_method == routes_.end()) return false;
  const auto it = by_method->second.find(req.path);
  if (it == by_method->second.end()) return false;
  const RouteOptions& o = it->second.options;
  return o.blocking && (req.trusted || !o.local_only);
}

HttpResponse Router::Route(const HttpRequest& req) const {
  const auto by_method = routes_.find(req.method);
  if (by_method != routes_.end()) {
    const auto& paths = by_method->second;
    if (auto it = paths.find(req.path); it != paths.end()) {
      if (it->second.options.local_only && !req.trusted) {
        return HttpResponse::Text(403, std::string(kForbiddenText));
      }
      try {
        return it->second.handler(req);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[http][recovery] %s %s: handler failed: %s\n", req.method.c_str(),
                     req.path.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "[http][recovery] %s %s: handler failed\n", req.method.c_str(),
                     req.path.c_str());
      }
      return HttpResponse::Text(500, "");
    }
    std::string other;
    if (req.path.size() > 1 && req.path.back() == '/') {
      other = req.path.substr(0, req.path.size() - 1);
    } else {
      other = req.path + "/";
    }
    if (paths.contains(other)) {
      HttpResponse r;
      r.status = req.method == "GET" ? 301 : 307;
      r.location = req.query.empty() ? other : other + "?" + req.query;
      r.content_type = "text/html; charset=utf-8";
      if (req.method == "GET") r.body = RedirectBody(r.status, r.location);
      return r;
    }
  }
  return HttpResponse::Text(404, "404 page not found");
}

// ---------------------------------------------------------------------------

namespace {

// Bytes asked of the socket per read; a request head must still fit header_limit whole.
constexpr size_t kReadChunk = 64 * 1024;

// A body this large leaves megabytes of freed heap behind; smaller ones are not worth a trim.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;

// Runs the blocking handlers off the I/O threads: at most max at once, each on a thread of its
// own that is started on demand and ends after idle without work. There is no queue: past max
// a task is refused at once.
class BlockingPool {
 public:
  BlockingPool(std::string name, int max, std::chrono::milliseconds idle)
      : name_(std::move(name)), max_(std::max(1, max)), idle_(idle) {}
  ~BlockingPool() { Stop(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when max tasks are running already, the pool is stopped or no thread can be made.
  bool TrySubmit(std::function<void()> task) {
    std::vector<std::thread> reap;
    {
      core::MutexLock lock(mu_);
      if (stopped_ || in_flight_ >= max_) return false;
      queue_.push_back(std::move(task));
      if (static_cast<size_t>(waiting_) < queue_.size()) {
        try {
          std::thread t([this] { Work(); });
          const auto id = t.get_id();
          threads_.emplace(id, std::move(t));
        } catch (const std::system_error&) {
          queue_.pop_back();
          return false;
        }
      } else {
        cv_.notify_one();
      }
      ++in_flight_;
      reap.swap(exited_);
    }
    for (auto& t : reap) t.join();
    return true;
  }

  // Waits for the running tasks and ends every thread. Idempotent.
  void Stop() {
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> exited;
    {
      core::MutexLock lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
      exited.swap(exited_);
    }
    cv_.notify_all();
    for (auto& [id, t] : threads) t.join();
    for (auto& t : exited) t.join();
  }

 private:
  void Work() {
    core::NameThisThread(name_);
    core::MutexLock lock(mu_);
    for (;;) {
      ++waiting_;
      const bool woke = cv_.wait_for(lock, idle_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stopped_ || !queue_.empty();
      });
      --waiting_;
      if (!woke || queue_.empty()) break;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the count does
      lock.lock();
      --in_flight_;
    }
    // A thread cannot join itself: the next submit or Stop joins it.
    if (auto it = threads_.find(std::this_thread::get_id()); it != threads_.end()) {
      exited_.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }

  const std::string name_;
  const int max_;
  const std::chrono::milliseconds idle_;
  core::Mutex mu_;  // guards all below
  core::CondVar cv_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  int in_flight_ ABSL_GUARDED_BY(mu_) = 0;
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::map<std::thread::id, std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> exited_ ABSL_GUARDED_BY(mu_);
};

// A request body whose bytes are taken from a BodyBudget as they come (a declared length at
// once), so that all the bodies being read together stay within one bound.
struct BudgetBody {
  struct value_type {
    value_type() = default;
    value_type(value_type&& o) noexcept
        : data(std::move(o.data)),
          budget(o.budget),
          held(std::exchange(o.held, 0)),
          over_budget(o.over_budget) {}
    value_type& operator=(value_type&& o) noexcept {
      if (this != &o) {
        Release();
        data = std::move(o.data);
        budget = o.budget;
        held = std::exchange(o.held, 0);
        over_budget = o.over_budget;
      }
      return *this;
    }
    ~value_type() { Release(); }
    void Release() {
      if (budget != nullptr && held > 0) budget->Give(held);
      held = 0;
    }
    // A body without a declared length takes budget in doubling steps from this size.
    static constexpr size_t kBodyStep = 64 * 1024;

    // Takes budget for at least want bytes; false (and over_budget set) when there is none.
    bool Reserve(size_t want, size_t cap) {
      if (want <= held) return true;
      const size_t target = std::min(cap, std::max({want, held * 2, kBodyStep}));
      if (budget == nullptr || budget->Take(target - held)) {
        held = target;
        return true;
      }
      over_budget = true;
      return false;
    }

    std::string data;
    BodyBudget* budget = nullptr;
    size_t held = 0;
    size_t limit = 0;
    bool over_budget = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.limit) {
        ec = http::error::body_limit;
      } else if (const auto n = static_cast<size_t>(*length); !body_.Reserve(n, n)) {
        ec = http::error::body_limit;
      } else {
        body_.data.reserve(body_.held);
      }
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      const size_t want = body_.data.size() + n;
      if (want > body_.limit || !body_.Reserve(want, body_.limit)) {
        ec = http::error::body_limit;
        return 0;
      }
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer b(*it);
        body_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class Session;

// The open connections of one listener, oldest first, so that a new one past the bound can
// take the place of the one that has waited longest for a request.
struct ConnTable {
  core::Mutex mu;  // guards sessions
  std::list<std::weak_ptr<Session>> sessions ABSL_GUARDED_BY(mu);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Router& router, const HttpServerOptions& options,
          BlockingPool& pool, BodyBudget& budget, bool trusted)
      : stream_(std::move(socket)),
        router_(router),
        options_(options),
        pool_(pool),
        budget_(budget),
        trusted_(trusted) {}

  ~Session() {
    if (!table_) return;
    core::MutexLock lock(table_->mu);
    table_->sessions.erase(entry_);
  }

  void Join(std::shared_ptr<ConnTable> table, std::list<std::weak_ptr<Session>>::iterator entry) {
    table_ = std::move(table);
    entry_ = entry;
  }

  void Start() { ReadRequest(); }

  // Waiting for (the rest of) a request since this steady-clock tick; serving: -1.
  int64_t waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }
  // Marks this session to be closed in favour of a new connection; false when another
  // acceptance chose it first.
  bool ChooseForEviction() { return !evicting_.exchange(true); }
  bool evicting() const { return evicting_.load(); }
  // Closes the connection unless a request has begun to be served meanwhile.
  void Evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_since() >= 0) return self->Close();
      self->evicting_ = false;
    });
  }

 private:
  void ReadRequest() {
    waiting_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    parser_.emplace();
    parser_->get().body().budget = &budget_;
    parser_->get().body().limit = options_.body_limit;
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(options_.header_limit, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(options_.body_limit);
    parser_->eager(true);
    stream_.expires_after(std::chrono::seconds(options_.idle_timeout_seconds));
    // A pipelined request may already be in the buffer.
    if (buffer_.size() > 0) return Parse();
    ReadMore();
  }

  void ReadMore() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->Parse();
                            });
  }

  // Feeds the buffered bytes to the parser here rather than in async_read, so that the
  // exception Beast throws for a single field over 64 KiB is answered 431 on this connection.
  void Parse() {
    for (;;) {
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        return WriteError(431, "request header fields too large");
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) return ReadMore();
      if (ec) return OnParseError(ec);
      if (parser_->is_done()) return OnRequest();
      if (used == 0 || buffer_.size() == 0) return ReadMore();
    }
  }

  // Frees the body and its budget; after a large one, returns the freed pages to the system,
  // which malloc would otherwise keep for the next allocation.
  static void Done(HttpRequest& req, BudgetBody::value_type& hold) {
    const size_t size = req.body.size();
    std::string().swap(req.body);
    hold.Release();
    if (size >= kTrimAfterBytes) ::malloc_trim(0);
  }

  void OnParseError(beast::error_code ec) {
    // The connection drains for a while after the answer; its partial body is dropped now.
    auto& body = parser_->get().body();
    const bool over_budget = body.over_budget;
    std::string().swap(body.data);
    body.Release();
    if (ec == http::error::header_limit) {
      return WriteError(431, "request header fields too large");
    }
    if (ec == http::error::body_limit && over_budget) {
      return WriteError(503, std::string(kBodiesBusyText));
    }
    if (ec == http::error::body_limit) return WriteError(413, "request body too large");
    WriteError(400, "bad request");
  }

  void OnRequest() {
    waiting_since_ = -1;
    auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    const std::string_view target(msg.target().data(), msg.target().size());
    const size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.accept_encoding = std::string(msg[http::field::accept_encoding]);
    req.body = std::move(msg.body().data);
    // The budget stays taken until the handler is done with the body.
    auto hold = std::make_shared<BudgetBody::value_type>(std::move(msg.body()));
    req.trusted = trusted_;
    const bool keep_alive = msg.keep_alive();
    const unsigned version = msg.version();
    const bool head = msg.method() == http::verb::head;

    if (!router_.Blocking(req)) {
      HttpResponse r = router_.Route(req);
      Done(req, *hold);
      return Write(std::move(r), version, keep_alive, head);
    }
    // The answer is written back on this connection's strand; until then the connection
    // reads nothing more.
    auto self = shared_from_this();
    auto run = [self, req = std::move(req), hold, version, keep_alive, head]() mutable {
      HttpResponse r = self->router_.Route(req);
      Done(req, *hold);
      asio::post(self->stream_.get_executor(),
                 [self, r = std::move(r), version, keep_alive, head]() mutable {
                   self->Write(std::move(r), version, keep_alive, head);
                 });
    };
    if (!pool_.TrySubmit(std::move(run))) {
      Write(HttpResponse::Text(503, std::string(kBusyText)), version, keep_alive, head);
    }
  }

  // A HEAD answer has the GET form's headers and no body: a body would be read by the client
  // as the start of the next answer on a kept-alive connection.
  void Write(HttpResponse r, unsigned version, bool keep_alive, bool head) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(r.status));
    res->set(http::field::content_type, r.content_type);
    if (!r.content_encoding.empty()) res->set(http::field::content_encoding, r.content_encoding);
    if (!r.location.empty()) res->set(http::field::location, r.location);
    res->keep_alive(keep_alive);
    if (head) {
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    stream_.expires_after(std::chrono::seconds(options_.idle_timeout_seconds));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep_alive](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        if (!keep_alive) return self->Close();
                        self->ReadRequest();
                      });
  }

  // Answers a request that could not be read whole, then closes: the rest of it is not
  // parseable as a next request.
  void WriteError(int status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>();
    // Beast's notation for HTTP/1.1; the request's own version may not have been parsed.
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::content_type, std::string(kTextType));
    res->set(http::field::connection, "close");
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        beast::error_code ignored;
                        // Closes only the sending side, so the client sees the end of the answer
                        // while its remaining bytes are still read.
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->Drain(0);
                      });
  }

  // Reads and drops what the client still sends, so that closing with unread bytes does not
  // reset the connection before the client has read the error answer. Bounded in bytes and time.
  void Drain(size_t drained) {
    // Tested before each read, so the total can pass 16 MiB by at most one 16 KiB buffer.
    if (drained > (size_t{16} << 20)) return Close();
    stream_.expires_after(std::chrono::seconds(2));
    stream_.async_read_some(asio::buffer(drain_buf_),
                            [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->Drain(drained + n);
                            });
  }

  // Errors are ignored because the peer may already be gone. The session itself is freed when the
  // last handler holding it is released.
  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const Router& router_;
  const HttpServerOptions& options_;
  BlockingPool& pool_;
  BodyBudget& budget_;
  const bool trusted_;
  std::shared_ptr<ConnTable> table_;
  std::list<std::weak_ptr<Session>>::iterator entry_;
  std::atomic<int64_t> waiting_since_{0};
  std::atomic<bool> evicting_{false};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<BudgetBody>> parser_;
  std::array<char, 16384> drain_buf_{};
};

}  // namespace

struct HttpServer::Impl {
  Impl(Router r, HttpServerOptions o)
      : router(std::move(r)),
        options(std::move(o)),
        budget(options.body_budget ? options.body_budget
                                   : std::make_shared<BodyBudget>(options.body_limit)),
        pool(options.thread_name + "-w", options.max_blocking,
             std::chrono::milliseconds(options.worker_idle_ms)) {}

  void Accept(size_t i) {
    tcp::acceptor& acceptor = *acceptors[i];
    acceptor.async_accept(
        asio::make_strand(ioc), [this, i, &acceptor](beast::error_code ec, tcp::socket socket) {
          if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
          if (!ec) {
            Admit(i, std::move(socket));
            return Accept(i);
          }
          // Out of descriptors or memory: retrying at once would spin on the same error.
          auto pause = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
          pause->async_wait([this, i, pause](beast::error_code) { Accept(i); });
        });
  }

  // Past max_connections the connection that has waited longest for a request is closed for
  // the new one; when every connection is being served, the new one is closed at once.
  void Admit(size_t i, tcp::socket socket) {
    ConnTable& table = *tables[i];
    std::shared_ptr<Session> evict;
    std::shared_ptr<Session> session;
    // Released after the lock: a last reference dropped would erase itself from the table.
    std::vector<std::shared_ptr<Session>> seen;
    {
      core::MutexLock lock(table.mu);
      if (table.sessions.size() >= options.max_connections) {
        seen.reserve(table.sessions.size());
        int64_t oldest = std::numeric_limits<int64_t>::max();
        for (const auto& weak : table.sessions) {
          seen.push_back(weak.lock());
          const auto& s = seen.back();
          if (!s || s->evicting() || s->waiting_since() < 0 || s->waiting_since() >= oldest) {
            continue;
          }
          oldest = s->waiting_since();
          evict = s;
        }
        if (!evict || !evict->ChooseForEviction()) {
          beast::error_code ignored;
          socket.close(ignored);
          return;
        }
      }
      session =
          std::make_shared<Session>(std::move(socket), router, options, pool, *budget, trusted[i]);
      session->Join(tables[i], table.sessions.insert(table.sessions.end(), session));
    }
    if (evict) evict->Evict();
    session->Start();
  }

  const Router router;
  const HttpServerOptions options;
  const std::shared_ptr<BodyBudget> budget;
  // Before ioc: the sessions it destroys take themselves out of their table.
  std::vector<std::shared_ptr<ConnTable>> tables;  // per acceptor
  asio::io_context ioc;
  // After ioc: stopped before it, so that no handler outlives the sessions' executor.
  BlockingPool pool;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<bool> trusted;  // per acceptor
  uint16_t port = 0;
  std::vector<std::jthread> threads;
  std::once_flag stopped;
};

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::Start(
    Router router, HttpServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(router), std::move(options));
  const HttpServerOptions& opt = impl->options;
  uint16_t port = opt.port;
  std::set<asio::ip::address> seen, trusted;
  for (const std::string& text : opt.trusted_addresses) {
    beast::error_code ec;
    const auto addr = asio::ip::make_address(text, ec);
    if (ec) return std::unexpected("trusted " + text + ": invalid address: " + ec.message());
    trusted.insert(addr);
  }
  for (const std::string& text : opt.addresses) {
    beast::error_code ec;
    const auto addr = asio::ip::make_address(text, ec);
    if (ec) return std::unexpected("listen " + text + ": invalid address: " + ec.message());
    if (!seen.insert(addr).second) continue;
    const tcp::endpoint ep(addr, port);
    auto acceptor = std::make_unique<tcp::acceptor>(impl->ioc);
    const std::string where = ep.address().to_string() + ":" + std::to_string(port);
    if (acceptor->open(ep.protocol(), ec); ec) {
      return std::unexpected("listen tcp " + where + ": " + ec.message());
    }
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor->bind(ep, ec); ec) {
      return std::unexpected("listen tcp " + where + ": bind: " + ec.message());
    }
    if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
      return std::unexpected("listen tcp " + where + ": " + ec.message());
    }
    port = acceptor->local_endpoint().port();
    impl->acceptors.push_back(std::move(acceptor));
    impl->trusted.push_back(trusted.contains(addr));
    impl->tables.push_back(std::make_shared<ConnTable>());
  }
  if (impl->acceptors.empty()) return std::unexpected(std::string("no listen address"));
  impl->port = port;
  for (size_t i = 0; i < impl->acceptors.size(); ++i) {
    impl->Accept(i);
  }
  const int threads = std::max(1, opt.threads);
  for (int i = 0; i < threads; ++i) {
    Impl* raw = impl.get();
    impl->threads.emplace_back([raw] {
      core::NameThisThread(raw->options.thread_name);
      // An exception that still escapes a handler ends that connection's chain of handlers
      // (closing it) and must not end the server.
      for (;;) {
        try {
          raw->ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[http][recovery] connection dropped: %s\n", e.what());
        }
      }
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    impl_->pool.Stop();
    for (auto& a : impl_->acceptors) {
      beast::error_code ignored;
      a->close(ignored);
    }
  });
}

}  // namespace api
