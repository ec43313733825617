// The bare-metal listener: a small HTTP server on the fixed private address through which mini
// hosts behind this host relay their samples to the transfer service and their alive signals,
// watch-list and keyword-rule requests to the heartbeat server, under this agent's address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "api/http_server.h"
#include "api/stats.h"
#include "control/heartbeat.h"
#include "core/clock.h"
#include "core/config_store.h"
#include "telvar3.pb.h"
#include "upload/sender.h"

namespace api {

inline constexpr std::string_view kBareMetalAddress = "192.168.101.1";
// The heartbeat-server call behind a mini-host route failed.
inline constexpr int64_t kRetHeartbeatFailed = 110114;

// The heartbeat-server calls the routes relay; each returns the answer or the error text.
class MiniHostRelay {
 public:
  virtual ~MiniHostRelay() = default;
  [[nodiscard]] virtual std::expected<telvar3::HeartbeatAliveResponse, std::string>
  MineHeartbeatAlive(int64_t count, const std::string& ip) = 0;
  [[nodiscard]] virtual std::expected<telvar3::MonitorItemsResponse, std::string> MinePlugins(
      const std::string& ip) = 0;
  [[nodiscard]] virtual std::expected<telvar3::KernelLogConfResponse, std::string>
  MineKernelLogKeywords(const std::string& ip) = 0;
};

// The agent's heartbeat calls as a relay. The client must outlive it.
class HeartbeatClientRelay final : public MiniHostRelay {
 public:
  explicit HeartbeatClientRelay(control::Heartbeat& client) : client_(client) {}
  std::expected<telvar3::HeartbeatAliveResponse, std::string> MineHeartbeatAlive(
      int64_t count, const std::string& ip) override;
  std::expected<telvar3::MonitorItemsResponse, std::string> MinePlugins(
      const std::string& ip) override;
  std::expected<telvar3::KernelLogConfResponse, std::string> MineKernelLogKeywords(
      const std::string& ip) override;

 private:
  control::Heartbeat& client_;
};

// What the routes use. Every reference must outlive the server.
struct BareMetalDeps {
  core::ConfigStore& config;
  upload::Sender& sender;
  // Its third_part_failed_num counts refused and failed uploads, as the main API's do.
  AgentStats& stats;
  MiniHostRelay& relay;
  // Paces the CPU profile route; a real clock of the server's own when null.
  core::Clock* clock = nullptr;
};

// Relays to the transfer or heartbeat service running at once for mini hosts; one more
// answers 503. Each holds a worker thread.
inline constexpr int kBareMetalMaxBlocking = 4;

struct BareMetalOptions {
  // Tests put the listener on a loopback address.
  std::string address = std::string(kBareMetalAddress);
  // Overrides http.listen_port (0: a free port, for tests).
  std::optional<uint16_t> port;
  // The main API's limits: a mini host must not make the agent buffer a gibibyte.
  size_t header_limit = size_t{1} << 20;
  size_t body_limit = size_t{64} << 20;
  // Shared with the main API's listeners; null: one of this server's own.
  std::shared_ptr<BodyBudget> body_budget;
  int threads = 1;
  int max_blocking = kBareMetalMaxBlocking;
};

// Idle keep-alive connections of mini hosts are closed after this long.
inline constexpr int kBareMetalIdleSeconds = 600;

class BareMetalServer {
 public:
  BareMetalServer(BareMetalDeps deps, BareMetalOptions options = {});
  ~BareMetalServer();
  BareMetalServer(const BareMetalServer&) = delete;
  BareMetalServer& operator=(const BareMetalServer&) = delete;

  // `startHttp4BareMetal`: with http.enabled false returns "http server is unavailable".
  // Otherwise listens on <address>:<port> and serves on threads of its own until Stop; a
  // listener that cannot be opened (a host without the address) is logged and returned.
  [[nodiscard]] std::expected<void, std::string> StartHttp4BareMetal();
  // The bound port; 0 before a successful start.
  uint16_t port() const;
  // "<address>:<port>" as the listener is (or would be) opened.
  std::string ListenAddress() const;
  void Stop();

  // `router4BareMetal`: the profiling routes and the five mini-host routes.
  Router Router4BareMetal();

 private:
  HttpResponse Host() const;
  HttpResponse Upload4MiniHost(const HttpRequest& req);
  HttpResponse Heartbeat4MiniHost(const HttpRequest& req);
  HttpResponse ProcessCollectTask4MiniHost(const HttpRequest& req);
  HttpResponse KLogConfMiniHost(const HttpRequest& req);

  BareMetalDeps deps_;
  const BareMetalOptions options_;
  core::RealClock own_clock_;
  // Fires at Stop, ending a CPU profile that is being taken.
  std::stop_source stop_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace api
