// A small blocking HTTP client: GET for script downloads and reachability checks, POST for the
// one-shot upload. Plain http:// is spoken by its own HTTP/1.1 code; https:// and requests that
// go through a proxy are handed to libcurl, opened at run time on the first such request.
// Thread-safe: every call has its own connection or handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace core {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpGetOptions {
  // Whole request: connect, send, wait, read.
  std::chrono::milliseconds timeout{5000};
  // A larger body fails the request instead of growing memory without bound.
  size_t max_body_bytes = 64 << 20;
  // False: the answer ends with its head and body stays empty, so a check of whether a URL
  // answers neither waits for nor downloads a long body.
  bool read_body = true;
};

// GETs url and returns the status and whole body of any answer (a 404 is a response, not an
// error), or the transport error text. A loopback URL never goes through a proxy; any other
// honours the environment's http_proxy/https_proxy/no_proxy. Redirects are followed (at most
// 10, http and https only).
[[nodiscard]] std::expected<HttpResponse, std::string> HttpGet(const std::string& url,
                                                               const HttpGetOptions& options = {});

struct HttpPostOptions {
  // Whole request; zero waits as long as the server takes to answer.
  std::chrono::milliseconds timeout{0};
  size_t max_body_bytes = 64 << 20;
};

// POSTs body with the given Content-Type and returns the status and whole body of any answer,
// or the transport error text. Proxies as HttpGet; redirects are not followed.
[[nodiscard]] std::expected<HttpResponse, std::string> HttpPost(
    const std::string& url, std::string_view content_type, std::string_view body,
    const HttpPostOptions& options = {});

// True when the URL's host is 127.0.0.0/8, ::1 or "localhost" (any case).
bool IsLoopbackUrl(const std::string& url);

}  // namespace core
