// The four calls to the heartbeat server. Each takes the connection that the heartbeat pool
// assigns to this agent, makes one call under the heartbeat.timeout deadline with a fresh
// session id, logs the request and the answer, and always hands the connection back.
#pragma once

#include <grpcpp/completion_queue.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/config_store.h"
#include "metrics/gauges.h"
#include "rpc/conn_pool.h"
#include "rpc/pool_stats.h"
#include "telvar3.pb.h"

namespace control {

// Ends the calls that HeartbeatClient's Start operations begin, on one thread of its own that
// wakes only when a call ends: any number of calls run at once without a thread each.
class HeartbeatCalls {
 public:
  explicit HeartbeatCalls(std::string thread_name);
  // Shutdown().
  ~HeartbeatCalls();
  HeartbeatCalls(const HeartbeatCalls&) = delete;
  HeartbeatCalls& operator=(const HeartbeatCalls&) = delete;

  // Waits for the calls under way (each ends by its deadline), then joins the thread. No call
  // may be started after it. Idempotent.
  void Shutdown();

  // A call under way: Finish runs on the thread when it ends, then the call is deleted.
  class Pending {
   public:
    virtual ~Pending() = default;
    virtual void Finish() = 0;
  };
  grpc::CompletionQueue* Queue() { return &queue_; }

 private:
  grpc::CompletionQueue queue_;
  std::once_flag shut_;
  std::jthread thread_;
};

// Takes the outcome of a call started with HeartbeatClient's Start operations.
template <typename T>
using CallDone = std::move_only_function<void(std::expected<T, std::string>)>;

// The heartbeat client's family of the connections its pool newly made; registered by the
// constructor.
struct HeartbeatGauges {
  explicit HeartbeatGauges(metrics::Registry& registry)
      : hbs_conn_create_nums(registry,
                             {"heartbeat", "connections", "create", "connections create nums"},
                             {"connections"}) {}

  metrics::GaugeVec hbs_conn_create_nums;
};

// Config, clock, pool, stats and registry must outlive the client. Safe for concurrent use: the
// blocking operations run on the caller's thread, the Start ones end on their HeartbeatCalls'
// thread, and they share nothing but the pool and the counter.
class HeartbeatClient {
 public:
  // Every connection the pool newly makes for these calls is counted in
  // stats.hbs_create_grpc_connections and shown as the "HbsCreate" child of
  // gauges().hbs_conn_create_nums; the pool itself must then be built without a counting hook.
  HeartbeatClient(core::ConfigStore& config, core::Clock& clock, rpc::GrpcCache& pool,
                  rpc::PoolStats& stats, metrics::Registry& registry);

  // `MonitorItems`: this host's plugins, watched processes and ports.
  [[nodiscard]] std::expected<telvar3::MonitorItemsResponse, std::string> MinePlugins(
      const std::string& ip);
  // `HeartbeatAlive` with the alive count and the current Unix time.
  [[nodiscard]] std::expected<telvar3::HeartbeatAliveResponse, std::string> MineHeartbeatAlive(
      int64_t count, const std::string& ip);
  // `KernelLogConf`: the kernel-log keyword rules.
  [[nodiscard]] std::expected<telvar3::KernelLogConfResponse, std::string> MineKernelLogKeywords(
      const std::string& ip);
  // `ReportVersion`; the answer is only logged.
  [[nodiscard]] std::expected<void, std::string> ReportVersion(const std::string& ip,
                                                               const std::string& version);

  // The same four calls without blocking: the same requests, deadline and log lines, and done
  // gets what the blocking form returns. done runs on calls' thread when the call ends, or on
  // the caller's before the Start returns when no call is made (no connection, a time-out of
  // 0 or less).
  void StartMinePlugins(const std::string& ip, HeartbeatCalls& calls,
                        CallDone<telvar3::MonitorItemsResponse> done);
  void StartMineHeartbeatAlive(int64_t count, const std::string& ip, HeartbeatCalls& calls,
                               CallDone<telvar3::HeartbeatAliveResponse> done);
  void StartMineKernelLogKeywords(const std::string& ip, HeartbeatCalls& calls,
                                  CallDone<telvar3::KernelLogConfResponse> done);
  void StartReportVersion(const std::string& ip, const std::string& version, HeartbeatCalls& calls,
                          CallDone<void> done);
  HeartbeatGauges& gauges() { return gauges_; }

 private:
  // Counts a connection the pool newly made.
  void CountNewConn();

  core::ConfigStore& config_;
  core::Clock& clock_;
  rpc::GrpcCache& pool_;
  rpc::PoolStats& stats_;
  HeartbeatGauges gauges_;
};

}  // namespace control
