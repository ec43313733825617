#include "core/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

namespace core {

namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->body->size() + len > sink->limit) {
    sink->overflow = true;
    return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, len);
  return len;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string h(host);
  if (strcasecmp(h.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

bool IsLoopbackUrl(const std::string& url) {
  GlobalInitOnce();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return false;
  // Without a scheme curl would guess one; the guess is what a GET would use too.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return false;
  }
  const bool loopback = IsLoopbackHost(host);
  curl_free(host);
  return loopback;
}

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

CurlHandle NewHandle() {
  GlobalInitOnce();
  return CurlHandle(curl_easy_init(), &curl_easy_cleanup);
}

// The settings every request shares, then the transfer; h has its method set already.
std::expected<HttpResponse, std::string> Perform(CURL* h, const std::string& url,
                                                 std::chrono::milliseconds timeout,
                                                 size_t max_body_bytes) {
  HttpResponse resp;
  Sink sink{&resp.body, max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Signals would hit whichever thread runs the agent's tasks; time-outs work without them.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (IsLoopbackUrl(url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (sink.overflow) {
      return std::unexpected("response body exceeds " + std::to_string(max_body_bytes) + " bytes");
    }
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    return std::unexpected(std::move(text));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace

std::expected<HttpResponse, std::string> HttpGet(const std::string& url,
                                                 const HttpGetOptions& options) {
  CurlHandle curl = NewHandle();
  if (!curl) return std::unexpected(std::string("curl_easy_init failed"));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return Perform(h, url, options.timeout, options.max_body_bytes);
}

std::expected<HttpResponse, std::string> HttpPost(const std::string& url,
                                                  std::string_view content_type,
                                                  std::string_view body,
                                                  const HttpPostOptions& options) {
  CurlHandle curl = NewHandle();
  if (!curl) return std::unexpected(std::string("curl_easy_init failed"));
  CURL* h = curl.get();
  const std::string header = "Content-Type: " + std::string(content_type);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, header.c_str()), &curl_slist_free_all);
  // A large body would otherwise wait a second for a "100 Continue" that small servers never
  // send.
  curl_slist* more = headers ? curl_slist_append(headers.get(), "Expect:") : nullptr;
  if (more == nullptr) return std::unexpected(std::string("curl_slist_append failed"));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // A null pointer would make curl read the body from a callback instead.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  return Perform(h, url, options.timeout, options.max_body_bytes);
}

}  // namespace core
