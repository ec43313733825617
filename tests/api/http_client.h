// A loopback HTTP/1.1 client for the API tests: one kept-alive connection, requests written
// as given, answers read whole.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace apitest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A header missing from the answer is left as an empty string here, so absent and empty look the
// same.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string content_encoding;
  std::string location;
  std::string content_length;
  bool keep_alive = false;
};

// Each call blocks until it is done and leaves its result in ec_, so error() speaks of the latest
// operation. An object is meant for one thread at a time.
class Client {
 public:
  // A failed connection is kept in ec_ and not thrown, but make_address throws if host is not a
  // numeric address.
  explicit Client(uint16_t port, std::string host = "127.0.0.1") : socket_(ioc_) {
    socket_.connect({asio::ip::make_address(host), port}, ec_);
  }

  bool connected() const { return !ec_; }
  const beast::error_code& error() const { return ec_; }

  std::optional<Reply> Send(std::string_view method, std::string_view target, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req;
    req.method_string(beast::string_view(method.data(), method.size()));
    req.target(beast::string_view(target.data(), target.size()));
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    // Set replaces a field of the same name, so a caller can override Host, and of two equal names
    // the last one wins.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is in place.
    req.prepare_payload();
    http::write(socket_, req, ec_);
    if (ec_) return std::nullopt;
    return ReadReply(/*head=*/method == "HEAD");
  }
  std::optional<Reply> Get(std::string_view target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Send("GET", target, {}, std::move(headers));
  }
  std::optional<Reply> Post(std::string_view target, std::string body) {
    return Send("POST", target, std::move(body), {{"Content-Type", "application/json"}});
  }

  // Writes bytes as they are, then reads one answer.
  std::optional<Reply> Raw(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes), ec_);
    if (ec_) return std::nullopt;
    return ReadReply();
  }

  // True when the server closed the connection (a read meets the end of the stream).
  bool ClosedByPeer() {
    char c;
    socket_.read_some(asio::buffer(&c, 1), ec_);
    // A reset counts as closed too, since a peer that closes with unread input may send one
    // instead of a normal end.
    return ec_ == asio::error::eof || ec_ == asio::error::connection_reset;
  }

 private:
  // An answer to HEAD has no body whatever its Content-Length says.
  std::optional<Reply> ReadReply(bool head = false) {
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default limit, so that a large answer is not reported as an error.
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    // Without this the read after a HEAD would wait for a body that Content-Length announces but
    // that never comes.
    parser.skip(head);
    http::read(socket_, buffer_, parser, ec_);
    if (ec_) return std::nullopt;
    auto& res = parser.get();
    Reply r;
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    r.content_type = std::string(res[http::field::content_type]);
    r.content_encoding = std::string(res[http::field::content_encoding]);
    r.location = std::string(res[http::field::location]);
    r.content_length = std::string(res[http::field::content_length]);
    r.keep_alive = res.keep_alive();
    return r;
  }

  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  // Keeps bytes read past the end of one answer for the next, so it must live as long as the
  // connection.
  beast::flat_buffer buffer_;
  beast::error_code ec_;
};

}  // namespace apitest
