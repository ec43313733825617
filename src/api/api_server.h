// The local HTTP API: sample upload routes, the configuration, catalogue, statistics, version,
// gauges and caches, configuration reload and the two run-time configuration edits. The agent
// constructs one and hands it what it serves.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "api/bare_metal.h"
#include "api/http_server.h"
#include "api/reload.h"
#include "api/stats.h"
#include "core/clock.h"
#include "core/config_store.h"
#include "metrics/exposition.h"
#include "telvar3.pb.h"
#include "upload/sender.h"

namespace api {

// Result codes of the upload route's own checks.
inline constexpr int64_t kRetReadFailed = 110101;
inline constexpr int64_t kRetInvalidFormat = 110102;
inline constexpr int64_t kRetNoMetricOrEndpoint = 110103;
inline constexpr int64_t kRetBadEndpoint = 110110;
inline constexpr int64_t kRetBadMetric = 110111;
inline constexpr int64_t kRetBadTimestamp = 110112;
inline constexpr int64_t kRetBadTags = 110113;

// Sends, reloads and CPU profiles running at once on the API's listeners; one more answers
// 503. Each holds a worker thread, and threads are a budget.
inline constexpr int kApiMaxBlocking = 8;

// What the routes serve. Every reference must outlive the server.
struct ApiDeps {
  core::ConfigStore& config;
  // The upload routes send through it; none of them retries.
  upload::Sender& sender;
  AgentStats& stats;
  metrics::ExpositionHandler& exposition;
  // Reopens the agent log after a reload; ReopenAgentLog when empty.
  LogReopener reopen_log;
  // JSON texts of the collectors' caches under their own locks; an empty function answers
  // as an unknown type.
  std::function<std::string()> disk_cache;
  std::function<std::string()> proc_cache;
  // Paces the CPU profile route; a real clock of the server's own when null.
  core::Clock* clock = nullptr;
  // The bare-metal listener's heartbeat calls; the listener is started only when set.
  control::Heartbeat* heartbeat = nullptr;
  // Whether the agent does its job (/readyz): nothing, or why not. Always ready when empty.
  std::function<std::expected<void, std::string>()> ready;
  // The reload route's work; ReloadConfig with reopen_log when empty. The agent wraps it in
  // its service-manager notifications.
  std::function<std::expected<void, std::string>()> reload;
};

struct ApiOptions {
  // Overrides http.listen_port (0: a free port, for tests).
  std::optional<uint16_t> port;
  size_t header_limit = size_t{1} << 20;
  // One body over it answers 413; it is also the budget of all bodies being read at once
  // (past it 503), which keeps the agent's memory bounded under many slow senders.
  size_t body_limit = size_t{64} << 20;
  int threads = 1;
  int max_blocking = kApiMaxBlocking;
  // Where the bare-metal listener is opened, at the API's port.
  std::string bare_metal_address = std::string(kBareMetalAddress);
};

class ApiServer {
 public:
  ApiServer(ApiDeps deps, ApiOptions options = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // `StartHttp`: with http.enabled false opens nothing and succeeds. Otherwise listens on the
  // configured ip (when it holds an address) and on 127.0.0.1 at http.listen_port, and writes
  // the listening line to the console. A listener that cannot be opened is written to the
  // console as "[ERROR][http][StartHttp] ..." and returned; the caller ends the process.
  // With a heartbeat client in the deps it then opens the bare-metal listener at the same
  // port; that one failing is only logged, and the API goes on without it.
  [[nodiscard]] std::expected<void, std::string> StartHttp();
  // The bound port; 0 before StartHttp or when HTTP is disabled.
  uint16_t port() const;
  // The bare-metal listener's port; 0 when it is not serving.
  uint16_t bare_metal_port() const;
  void Stop();

  // The routes, for a server of the caller's.
  Router BuildRouter();

 private:
  HttpResponse Index() const;
  HttpResponse Version() const;
  HttpResponse Config() const;
  HttpResponse SetTransferNs(const HttpRequest& req);
  HttpResponse SetZk(const HttpRequest& req);
  HttpResponse Reload();
  HttpResponse Metrics(const HttpRequest& req);
  HttpResponse Cache(const HttpRequest& req) const;
  HttpResponse Update(const HttpRequest& req);
  HttpResponse Upload(const HttpRequest& req);
  void StartBareMetal();

  ApiDeps deps_;
  const ApiOptions options_;
  const RE2 metric_pattern_;
  core::RealClock own_clock_;
  // Fires at Stop, ending a CPU profile that is being taken.
  std::stop_source stop_;
  // One budget for the bodies read on every listener, the bare-metal one included.
  const std::shared_ptr<BodyBudget> body_budget_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<HeartbeatClientRelay> relay_;
  std::unique_ptr<BareMetalServer> bare_metal_;
};

}  // namespace api
