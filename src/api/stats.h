// The agent's statistics object: counters of the scheduler, the transfer client, the pools, the
// spool, the plugin runner and the upload routes, with the agent's own memory, CPU and start
// time, rebuilt on every read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collect/scheduler.h"
#include "control/plugin_stats.h"
#include "core/mutex.h"
#include "host/self_proc.h"
#include "metrics/exposition.h"
#include "rpc/pool_stats.h"
#include "upload/stats.h"

namespace api {

// Appended to every dotted key of the statistics object.
inline constexpr std::string_view kStatsKeySuffix =
    "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// The idle connections of one pool, as its getters hand them out.
struct PoolView {
  std::function<std::map<std::string, int>()> conn_nums;                       // GetConnNums
  std::function<std::map<std::string, std::vector<std::string>>()> conn_info;  // GetConnInfo
};

// Where the statistics come from. Pointers and functions left empty read as zero or as empty
// objects, so a part of the agent that is not built yet leaves its entries at their start value.
// Everything pointed to must outlive the AgentStats.
struct StatsSources {
  const upload::TransferStats* transfer = nullptr;
  const rpc::PoolStats* pools = nullptr;
  const collect::SchedulerCounters* builtin = nullptr;
  const control::PluginStats* plugins = nullptr;
  const metrics::SeriesCounters* gauge_series = nullptr;
  PoolView transfer_pool;
  PoolView hbs_pool;
  // The agent's own readings: its self/ files and the boot time.
  host::SelfProc self = host::SelfProc::Real();
  // Wall clock for the CPU average; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// CPU seconds over lifetime seconds, as a percentage of one CPU, rounded to two decimals.
// A lifetime of zero or less reads as zero use.
double CpuPercent(double cpu_seconds, double lifetime_seconds);

// "2006-01-02T15:04:05+07:00" in the host's local zone ("Z" for a zero offset).
std::string Rfc3339Local(int64_t unix_seconds);

// Resident memory of the process in whole mebibytes.
[[nodiscard]] std::expected<int64_t, std::string> GetMemUsage(const host::SelfProc& self);
// Average CPU use over the process's lifetime, percent of one CPU.
[[nodiscard]] std::expected<double, std::string> GetCpuPercent(
    const host::SelfProc& self, std::chrono::system_clock::time_point now);
// Start time of the process, Unix seconds.
[[nodiscard]] std::expected<int64_t, std::string> GetCreateTime(const host::SelfProc& self);

// One per agent. Thread-safe.
class AgentStats {
 public:
  explicit AgentStats(StatsSources sources) : sources_(std::move(sources)) {}
  AgentStats(const AgentStats&) = delete;
  AgentStats& operator=(const AgentStats&) = delete;

  // Rebuilds the object from the current counters and returns its JSON text. Concurrent calls
  // are ordered by the statistics lock; counters are each read atomically, not as one snapshot.
  std::string SetStatsRuntime();

  // Upload-route requests refused or failed toward the main target, and those that failed
  // toward the gray target. Never reset.
  std::atomic<int64_t> third_part_failed_num{0};
  std::atomic<int64_t> third_part_gray_failed_num{0};

 private:
  const StatsSources sources_;
  core::Mutex mu_;  // statsLocker: serialises rebuilds and guards last_
  std::string last_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api
