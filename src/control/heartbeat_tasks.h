// The periodic control tasks around the heartbeat server: the alive signal, the kernel-log
// keyword rules, the version report, the plugin sync (plugins, watched processes and ports,
// the plugin directory) and the plugin gauges.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "control/heartbeat_client.h"
#include "control/klog_conf.h"
#include "control/plugin_stats.h"
#include "core/clock.h"
#include "core/config_store.h"
#include "core/task_group.h"
#include "core/watch_lists.h"
#include "metrics/gauges.h"
#include "telvar3.pb.h"

namespace control {

using core::MonitorProcess;
using core::MonitorProcessList;
using core::PortList;
using core::WatchLists;

// The alive count is reset after this many signals (one a minute for 360 days).
inline constexpr int64_t kAliveCountLimit = 518400;
inline constexpr std::chrono::seconds kKlogConfPeriod{300};
inline constexpr std::chrono::seconds kVersionRetry{1};
inline constexpr std::chrono::seconds kVersionPause{600};
inline constexpr int kVersionReports = 3;

// Writes one line to standard output (the plugin directory lines go there, not to the log).
using LinePrinter = std::function<void(const std::string&)>;
// Standard output, flushed at once.
LinePrinter StdoutPrinter();

// A period setting in seconds; 0 or less counts as 60, more than a year as a year.
std::chrono::seconds PeriodOrMinute(int64_t seconds);

// Items keyed by their whole ScriptMD5; items without one are left out and a later item wins
// over an earlier one with the same sum.
MonitorItemMap MonitorItemMapOf(const telvar3::MonitorItemsResponse& resp);

// Removes every entry of the directory dir whose name occurs in no item's ScriptName, writing
// one line per removal to print. Only entries of dir itself are touched: a symbolic link is
// removed as a link, a sub-directory only when empty. A missing directory has nothing to
// remove; any other listing failure is returned.
[[nodiscard]] std::expected<void, std::string> SweepPluginDir(
    const std::string& dir, const telvar3::MonitorItemsResponse& resp, const LinePrinter& print);

struct HeartbeatTaskOptions {
  LinePrinter print = StdoutPrinter();
  // The alive count the alive task starts from; tests start near the reset.
  int64_t alive_count_start = 0;
};

// The plugin gauge task's families, labelled by plugin; registered by the constructor.
struct PluginGauges {
  explicit PluginGauges(metrics::Registry& registry);

  metrics::GaugeVec plugin_current_latency, plugin_max_latency, plugin_fail_num;
};

// Owns the five tasks, each on its own named thread, so that a slow heartbeat call (up to
// heartbeat.timeout) in one never delays another. Every wait goes through the clock and ends
// at Stop. The collaborators must outlive this object. Start-up calls StartUpdateKlogConf
// early, then StartSyncMinePlugins, StartReportVersion and StartUpdateHeartbeatAlive.
class HeartbeatTasks {
 public:
  HeartbeatTasks(core::ConfigStore& config, core::Clock& clock, HeartbeatClient& client,
                 KlogConfCache& klog, WatchLists& watch, PluginControl& plugins,
                 const PluginStats& stats, metrics::Registry& registry,
                 HeartbeatTaskOptions options = {});
  // Stop().
  ~HeartbeatTasks();
  HeartbeatTasks(const HeartbeatTasks&) = delete;
  HeartbeatTasks& operator=(const HeartbeatTasks&) = delete;

  // Starts the keyword-rule task.
  void StartUpdateKlogConf();
  // Starts the plugin sync and the plugin gauge task and returns at once.
  void StartSyncMinePlugins();
  // Starts the version task.
  void StartReportVersion();
  // Starts the alive task.
  void StartUpdateHeartbeatAlive();
  // Stops and joins every task. Idempotent.
  void Stop();

  // The task bodies; each runs until stop is requested (the version task and the plugin sync
  // task may end earlier by themselves).
  void UpdateHeartbeatAlive(std::stop_token stop);
  void UpdateKlogConf(std::stop_token stop);
  void ReportVersion(std::stop_token stop);
  void SyncMinePluginsTask(std::stop_token stop);
  void PluginsToPrometheus(std::stop_token stop);

  // One plugin sync after a successful MinePlugins answer: publishes the watch lists, sweeps
  // the plugin directory and updates the registry. False when the directory could not be
  // listed (the sync task then ends).
  bool ApplyMinePlugins(const telvar3::MonitorItemsResponse& resp);
  // One gauge cycle.
  void CopyPluginStatsToGauges();

  PluginGauges& gauges() { return gauges_; }

 private:
  core::ConfigStore& config_;
  core::Clock& clock_;
  HeartbeatClient& client_;
  KlogConfCache& klog_;
  WatchLists& watch_;
  PluginControl& plugins_;
  const PluginStats& stats_;
  PluginGauges gauges_;
  const HeartbeatTaskOptions options_;

  // Declared last: stopped before the members above go.
  core::TaskGroup tasks_;
};

}  // namespace control
