// Watched processes, process counts by state, watched ports, the TCP state summary and the
// busiest processes; the process CPU table that the samplers fill for the collectors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "collect/collector.h"
#include "core/clock.h"
#include "core/expiring_cache.h"
#include "core/mutex.h"
#include "core/repeat_limiter.h"
#include "core/watch_lists.h"
#include "host/host_fs.h"
#include "host/host_readers.h"
#include "host/proc_stat.h"
#include "host/proc_table.h"
#include "metrics/gauges.h"

namespace core {
class Clock;
}

namespace collect {

// Process id to CPU percent, measured by the samplers (a measurement takes a second) and read by
// the collectors. Entries are overwritten, never removed. Thread-safe.
class ProcessCpuTable {
 public:
  void AddProcessStat(int32_t pid, double percent);
  // The stored value; for an unknown id logs "[funcs][getProcessStat] Pid is not existed." (once
  // a second at most, by now) and returns the error "[getProcessStat] GProcessCPUMap no this pid".
  [[nodiscard]] std::expected<double, std::string> GetProcessStat(int32_t pid,
                                                                  core::SteadyTime now) const;

  // Lines that repeat for every process of one collection (an id not measured yet, a read that
  // fails everywhere) pass once per window, with the count of those left out.
  static constexpr std::chrono::seconds kRepeatWindow{1};

 private:
  mutable core::SharedMutex mu_;  // guards table_
  std::map<int32_t, double> table_ ABSL_GUARDED_BY(mu_);
  mutable core::RepeatLimiter repeats_{kRepeatWindow};
};

// "cmd" for 1, "arg" for 2, else empty.
std::string_view ProcessTypeText(int type);

// The history of one watched name: which process ids it had, and whether it is asleep (too many
// new ids: its samples then carry pid -1). Changed only by the collector task.
struct ProcHistoryWithName {
  using ThreadsMap = core::ExpiringCache<int32_t, bool>;

  ProcHistoryWithName(std::string name, int type);

  std::string name;
  int type = 0;
  std::string tag;
  ThreadsMap threads_map;
  int64_t sleep_time = 0;  // Unix seconds of the last sleep marking; 0 when never
  int new_thread_num = 0;
  bool status = true;  // awake
  bool new_create = true;
};

// The words a watched entry is matched on: the command line, or, for a process that rewrote its
// title into one word with spaces, that word split at every single space.
std::vector<std::string> MatchWords(std::vector<std::string> cmdline);
// Does the process with these words match the watched name and type? (1: the program's base name
// equals the name; 2: the name occurs in the arguments joined by single spaces.)
bool MatchesWatched(const std::vector<std::string>& words, std::string_view name, int type);
// The last element of a slash-separated path: "." for empty, "/" for slashes only.
std::string_view PathBase(std::string_view path);

// The watched-process family, labelled by process and pid; registered by the constructor.
struct ProcessGauges {
  explicit ProcessGauges(metrics::Registry& registry)
      : process_alive(registry,
                      {"sys", "host", "process_alive",
                       "1 while a watched process runs; 0 with an empty pid when none matched"},
                      {"process", "pid"}) {}

  metrics::GaugeVec process_alive;
};

// The collectors of watched processes and ports and the sampler step that measures watched
// processes. fs, registry and clock must outlive it. The collectors run on their group tasks and
// the sampler on its own; every member is thread-safe.
class ProcessCollectors {
 public:
  // Runs a shell command line with a time-out; its result is as CmdRunWithTimeout's.
  struct ShellResult {
    std::string output;
    std::expected<void, std::string> error;
    bool timed_out = false;
  };
  using ShellFn = std::function<ShellResult(const std::string& command, std::chrono::seconds)>;
  // Output of a command with the 3-second time-out ("ps aux"); an error when it failed.
  using CmdOutFn = std::function<std::expected<std::string, std::string>(std::string_view)>;
  // For each port, whether a TCP or UDP socket is on it (host::PortsInUse); an error sends
  // PortMetrics back to the ss pipeline.
  using PortsInUseFn =
      std::function<std::expected<std::vector<bool>, std::string>(std::span<const uint32_t>)>;

  // fs, registry, clock, watch and cpu_table must outlive the collectors.
  ProcessCollectors(const host::HostFs& fs, metrics::Registry& registry, core::Clock& clock,
                    const core::WatchLists& watch, ProcessCpuTable& cpu_table,
                    ShellFn shell = nullptr, CmdOutFn cmd_out = nullptr,
                    PortsInUseFn ports_in_use = nullptr);

  // Group of transfer.interval: ProcessMetricsSafe, ProcessStatus and PortMetrics.
  CollectorResult ProcessMetricsSafe();
  CollectorResult ProcessStatus();
  CollectorResult PortMetrics();
  // Group of its own: the thread count against pid_max.
  CollectorResult ProcessPercent();
  // Group of their own, in this order.
  CollectorResult Top();
  CollectorResult SocketStatSummaryMetrics();

  // The first readings of a one-second CPU measurement and when the second is due, so that a
  // sampler can take the second on its own timer instead of sleeping.
  struct CpuWindow {
    std::vector<int32_t> pids;  // still to be read a second time
    host::ProcTableSource::Table first;
    // Where /proc cannot be walked the pids are read one by one, their failures logged at once.
    bool read_each = false;
    core::SteadyTime until{};                       // when the second reading is due
    std::vector<std::pair<int32_t, double>> known;  // answers that need no second reading
    bool Waits() const { return !pids.empty(); }
  };

  // The watched-process sampler step: every process whose "ps aux" line names a watched process
  // is measured over one common second.
  void UpdateCommonProcessStat(std::stop_token stop);
  // Its two halves: the matching and the first reading, then the second reading and the store.
  CpuWindow StartCommonProcessStat(std::stop_token stop);
  void FinishCommonProcessStat(CpuWindow& window);
  // The CPU percent of each pid over one second, from the process table `first` (taken now
  // when null) to a reading of the pids' own stat files; a pid gone by then is logged and
  // gets 0.
  std::vector<std::pair<int32_t, double>> CpuPercentsOverASecond(const std::vector<int32_t>& pids,
                                                                 host::ProcTableSource::Table first,
                                                                 std::stop_token stop);
  // Its two halves: the first reading, then (at window.until, when it Waits) the second.
  CpuWindow StartCpuWindow(std::vector<int32_t> pids, host::ProcTableSource::Table first);
  // The same for a few pids, both readings from their own stat files (no walk of /proc).
  CpuWindow StartCpuWindowOfPids(std::vector<int32_t> pids);
  std::vector<std::pair<int32_t, double>> FinishCpuWindow(CpuWindow& window);
  // Sleeps until the window's second reading is due; false when stopped first.
  bool WaitCpuWindow(const CpuWindow& window, std::stop_token stop);

  // A process's CPU percent over one second; 0 on failure (logged).
  double GetPidCpuPercent(int32_t pid, std::stop_token stop = {});
  // A process's resident memory in whole MiB.
  [[nodiscard]] std::expected<int32_t, std::string> GetMemUsage(int32_t pid);

  // The process table every collector and sampler here and in AgentCollectors reads.
  host::ProcTableSource& tables() { return tables_; }

  core::Clock& clock() { return clock_; }

  // For tests: the stored history of a watched name.
  std::shared_ptr<ProcHistoryWithName> StoredRecord(const std::string& name);
  ProcessGauges& gauges() { return gauges_; }

 private:
  using Record = std::shared_ptr<ProcHistoryWithName>;

  Record GetProcRecordByName(const core::MonitorProcess& entry);
  void SetProcRecord(ProcHistoryWithName& record, int& stable, int32_t pid);
  static bool IsRecoveryProcState(ProcHistoryWithName& record, int stable, int total);
  // A process with the words it is matched on, read once per collection for all watched
  // entries; `error` is set when the command line could not be read.
  struct ProcWords {
    host::ProcHandle handle;
    const host::PidStat* stat = nullptr;  // the table's reading
    std::vector<std::string> words;
    std::optional<host::ProcError> error;
  };
  std::vector<ProcWords> ReadWords(const host::ProcTable& table) const;
  [[nodiscard]] std::expected<std::vector<const ProcWords*>, std::string> GetInfoByProcName(
      const core::MonitorProcess& entry, const std::vector<ProcWords>& all);
  int64_t UnixNow();
  // The stat of each pid through its own handle: for where /proc cannot be walked (the pids
  // that fail logged and left out), or for a window's readings of a few pids (left out only).
  host::ProcTable ReadEach(const std::vector<int32_t>& pids, bool log_failures);
  [[nodiscard]] std::expected<std::vector<host::TopUsage>, std::string> TopFive();
  [[nodiscard]] std::expected<int64_t, std::string> BootTime();
  // Sets the "process_alive" series of (name, pid) and notes when it was last seen.
  void SetAlive(const std::string& name, const std::string& pid, double value);
  // Removes the "process_alive" series not seen for kAliveSeriesGrace.
  void ExpireAliveSeries();
  // Logs a line that may repeat for every process: once per window and kind.
  void LogRepeat(std::string_view kind, core::Level level, std::string message);

  const host::HostFs& fs_;
  ProcessGauges gauges_;
  core::Clock& clock_;
  // The heartbeat server's lists; a collection works on the list published when it began.
  const core::WatchLists& watch_;
  ProcessCpuTable& cpu_table_;
  const ShellFn shell_;
  const CmdOutFn cmd_out_;
  const PortsInUseFn ports_in_use_;
  core::ExpiringCache<std::string, Record> process_data_map_;
  host::ProcTableSource tables_;
  std::atomic<int64_t> boot_time_{0};  // 0 until read
  core::RepeatLimiter repeats_{ProcessCpuTable::kRepeatWindow};
  // When each "process_alive" series was last set; touched by the collector task only. Names and
  // ids that come and go would otherwise leave their series behind for ever.
  static constexpr std::chrono::hours kAliveSeriesGrace{1};
  std::map<std::pair<std::string, std::string>, core::SteadyTime> alive_seen_;
};

}  // namespace collect
