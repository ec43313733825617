// The four calls to the heartbeat server over gRPC. Each takes the connection that the
// heartbeat pool assigns to this agent, makes one call under the heartbeat.timeout deadline with
// a fresh session id, logs the request and the answer, and always hands the connection back.
#pragma once

#include <grpcpp/completion_queue.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "control/heartbeat.h"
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
// blocking operations run on the caller's thread, the Start ones end on the client's
// "hbs-calls" thread, and they share nothing but the pool and the counter.
class HeartbeatClient final : public Heartbeat {
 public:
  // Every connection the pool newly makes for these calls is counted in
  // stats.hbs_create_grpc_connections and shown as the "HbsCreate" child of
  // gauges().hbs_conn_create_nums; the pool itself must then be built without a counting hook.
  HeartbeatClient(core::ConfigStore& config, core::Clock& clock, rpc::GrpcCache& pool,
                  rpc::PoolStats& stats, metrics::Registry& registry);

  std::expected<telvar3::MonitorItemsResponse, std::string> MinePlugins(
      const std::string& ip) override;
  std::expected<telvar3::HeartbeatAliveResponse, std::string> MineHeartbeatAlive(
      int64_t count, const std::string& ip) override;
  std::expected<telvar3::KernelLogConfResponse, std::string> MineKernelLogKeywords(
      const std::string& ip) override;
  std::expected<void, std::string> ReportVersion(const std::string& ip,
                                                 const std::string& version) override;

  // The same requests, deadline and log lines as the blocking forms. done runs on the
  // "hbs-calls" thread when the call ends, or on the caller's before the Start returns when no
  // call is made (no connection, a time-out of 0 or less).
  void StartMinePlugins(const std::string& ip,
                        CallDone<telvar3::MonitorItemsResponse> done) override;
  void StartMineHeartbeatAlive(int64_t count, const std::string& ip,
                               CallDone<telvar3::HeartbeatAliveResponse> done) override;
  void StartMineKernelLogKeywords(const std::string& ip,
                                  CallDone<telvar3::KernelLogConfResponse> done) override;
  void StartReportVersion(const std::string& ip, const std::string& version,
                          CallDone<void> done) override;
  HeartbeatGauges& gauges() { return gauges_; }

 private:
  // Counts a connection the pool newly made.
  void CountNewConn();

  core::ConfigStore& config_;
  core::Clock& clock_;
  rpc::GrpcCache& pool_;
  rpc::PoolStats& stats_;
  HeartbeatGauges gauges_;
  // Declared last: its destruction waits for the calls under way, whose ends use the above.
  HeartbeatCalls calls_{"hbs-calls"};
};

}  // namespace control
