// The live page: one HTML page on loopback that polls the series store as JSON and draws the
// latest value and a small chart of every series, plus the last heartbeat calls.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_server.h"
#include "series_store.h"

namespace devserver {

// The page itself: self-contained (inline script and style, charts drawn as inline SVG), it
// loads nothing from anywhere but its own server, and puts received texts into the document as
// text only.
std::string_view LivePageHtml();

// Serves GET / (the page) and GET /series.json (SeriesStore::Json) on one address.
class LivePage {
 public:
  explicit LivePage(const SeriesStore& store) : store_(store) {}

  // Listens on host:port (port 0: a free one) with one thread.
  [[nodiscard]] std::expected<void, std::string> Start(const std::string& host, int port);
  // "http://127.0.0.1:PORT/"; valid after Start.
  const std::string& Url() const { return url_; }

 private:
  const SeriesStore& store_;
  std::string url_;
  std::unique_ptr<api::HttpServer> server_;  // stops with this object
};

}  // namespace devserver
