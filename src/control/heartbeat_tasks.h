// The periodic control tasks around the heartbeat server: the alive signal, the kernel-log
// keyword rules, the version report, the plugin sync (plugins, watched processes and ports,
// the plugin directory) and the plugin gauges.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "control/heartbeat.h"
#include "control/klog_conf.h"
#include "control/plugin_stats.h"
#include "core/clock.h"
#include "core/config_store.h"
#include "core/mutex.h"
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

// A periodic tick on a fixed grid from its start. A tick that fell due while the caller was
// busy is taken at once; any further ones are dropped, so a slow cycle never causes a burst.
class Ticker {
 public:
  Ticker(core::SteadyTime start, std::chrono::seconds period);
  // When the next tick is due.
  core::SteadyTime Next() const { return next_; }
  // Takes the tick at now (at or after Next(), or at once when it is overdue): Next moves to
  // the first tick of the grid after now.
  void Take(core::SteadyTime now);

 private:
  core::SteadyTime::duration period_;
  core::SteadyTime next_;
};

// The plugin gauge task's families, labelled by plugin; registered by the constructor.
struct PluginGauges {
  explicit PluginGauges(metrics::Registry& registry);

  metrics::GaugeVec plugin_current_latency, plugin_max_latency, plugin_fail_num;
};

// Owns the five tasks. One thread, "hbs", runs every task's timers and handles every answer;
// the heartbeat calls do not block it (each may take heartbeat.timeout, so a blocking one
// would delay the other tasks): they are started without blocking and their outcomes come
// back to "hbs" in the order they ended. Every wait goes through the clock and ends at Stop.
// The collaborators must outlive this object. Start-up calls StartUpdateKlogConf early, then
// StartSyncMinePlugins, StartReportVersion and StartUpdateHeartbeatAlive.
class HeartbeatTasks {
 public:
  HeartbeatTasks(core::ConfigStore& config, core::Clock& clock, Heartbeat& client,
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
  // Stops every task and joins the "hbs" thread, then waits for the done of every call under
  // way (the gRPC client's end by their deadline). Idempotent.
  void Stop();

  // True while the "hbs" thread waits (for a tick still ahead, an outcome or work) with
  // nothing due and nothing queued: every task that was due has had its turn.
  bool Idle();
  // Calls started whose outcome has not come back yet.
  int CallsUnderWay();

  // One plugin sync after a successful MinePlugins answer: publishes the watch lists, sweeps
  // the plugin directory and updates the registry. False when the directory could not be
  // listed (the sync task then ends).
  bool ApplyMinePlugins(const telvar3::MonitorItemsResponse& resp);
  // One gauge cycle.
  void CopyPluginStatsToGauges();

  PluginGauges& gauges() { return gauges_; }

 private:
  enum TaskId { kKlog, kPlugins, kGauge, kVersion, kAlive, kTaskCount };
  using Step = std::move_only_function<void()>;
  struct Timer {
    core::SteadyTime due;
    Step step;
  };

  // Runs step on the "hbs" thread as soon as it can, starting the thread on first use.
  void Post(Step step);
  // Runs step on the "hbs" thread once the clock reaches due; replaces task's earlier timer.
  void At(TaskId task, core::SteadyTime due, Step step);
  void After(TaskId task, std::chrono::seconds d, Step step);
  // At the next tick of ticker, which the tick then moves on.
  void AtTick(TaskId task, Ticker& ticker, Step step);
  // Makes a call with start, which is given the done to pass on; its outcome comes back to the
  // "hbs" thread, to handle.
  template <typename T, typename StartFn, typename Handle>
  void Call(StartFn start, Handle handle);
  // The "hbs" thread.
  void Run(std::stop_token stop);

  // The tasks, each a chain of timers and calls on the "hbs" thread.
  void AliveWait();
  void AliveSignal();
  void KlogUpdate();
  void VersionTick();
  void VersionReport();
  void SyncWait();
  void SyncPlugins();
  void GaugeCycle();

  core::ConfigStore& config_;
  core::Clock& clock_;
  Heartbeat& client_;
  KlogConfCache& klog_;
  WatchLists& watch_;
  PluginControl& plugins_;
  const PluginStats& stats_;
  PluginGauges gauges_;
  const HeartbeatTaskOptions options_;

  // Each task's own state; only the "hbs" thread touches it once the task has started.
  std::chrono::seconds alive_period_{0};
  int64_t alive_count_ = 0;
  std::optional<Ticker> klog_ticker_;
  int64_t klog_cycle_ = 0;
  std::optional<Ticker> version_ticker_;
  int version_successes_ = 0;
  std::chrono::seconds sync_period_{0};
  std::chrono::seconds gauge_period_{0};

  core::Mutex mu_;  // guards the state below
  std::condition_variable_any work_;
  std::condition_variable_any calls_ended_;  // in_flight_ fell to 0
  std::array<std::optional<Timer>, kTaskCount> timers_ ABSL_GUARDED_BY(mu_);
  std::deque<Step> ready_ ABSL_GUARDED_BY(mu_);  // steps and outcomes for the thread, in order
  std::stop_source wake_ ABSL_GUARDED_BY(mu_);   // ends the thread's current wait
  int in_flight_ ABSL_GUARDED_BY(mu_) = 0;       // calls whose outcome has not been queued yet
  bool waiting_ ABSL_GUARDED_BY(mu_) = false;    // the thread is in its wait
  bool started_ ABSL_GUARDED_BY(mu_) = false;    // the thread has been started

  // Declared last: stopped before the members above go.
  core::TaskGroup tasks_;
};

}  // namespace control
