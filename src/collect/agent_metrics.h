// The agent's reports on itself: alive, its own and its updater's CPU and memory, whether
// plugin.wget answers, the send retries, and the size of the spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/collector.h"
#include "collect/process_metrics.h"
#include "core/mutex.h"
#include "host/statfs_guard.h"

namespace collect {

// What the agent collectors need from outside collection. Empty functions take the real ones
// (an HTTP GET, the pgrep scan); retries has no default.
struct AgentProbes {
  // True when an HTTP GET of the URL gets any answer within 5 seconds.
  std::function<bool(const std::string& url)> check_addr;
  // The transfer and gray-transfer retry counts since start.
  std::function<std::pair<int64_t, int64_t>()> retries;
  // Standard output of `pgrep -f agent-update/bin/agent-update` (run without a shell).
  std::function<std::string()> pgrep_updater;
  // This process's id.
  int32_t self_pid = 0;
  // The apparent size of the spool directory in bytes; DirectoryApparentBytes when empty.
  std::function<uint64_t(const std::string& dir)> spool_bytes;
  // Runs the spool sum with the bound of kSpoolSumWait, so that a hung spool disk holds no
  // tick; not owned, must outlive the collectors. When null the sum runs in the tick.
  host::StatfsGuard* guard = nullptr;
};

// How long a tick waits for the spool sum, as long as `du` was given.
inline constexpr std::chrono::seconds kSpoolSumWait{3};

// The updater's process id from pgrep's output: "process not exist" when empty, "multiple
// process" when several lines remain after trimming.
[[nodiscard]] std::expected<std::string, std::string> UpdaterPidFrom(std::string_view pgrep_out);
// What `pgrep -f <literal>` prints, found in this process: the ids of the processes under
// proc_root whose whole command line (arguments joined by spaces; the short name for a process
// without one) contains literal, one per line in /proc's order. For a pattern
// without regular-expression characters only.
std::string PgrepFullLike(std::string_view literal, const std::string& proc_root = "/proc");
// The same over the pids of a process table, under fs's /proc; the table's short names stand
// in for the comm files.
std::string PgrepFullLike(std::string_view literal, const host::ProcTable& table,
                          const host::HostFs& fs);
// The scan of PgrepFullLike over a process table, reading only the command lines of processes
// not seen in the previous scan: whether a process's line holds the literal is kept under its
// pid, start time and short name (exec changes the last) while its pid stays in the table. A
// process that rewrites its arguments later is seen with the line it had when first read.
// Thread-safe.
class CmdlineMatchCache {
 public:
  explicit CmdlineMatchCache(std::string literal) : literal_(std::move(literal)) {}
  // What PgrepFullLike(literal, table, fs) prints.
  std::string Scan(const host::ProcTable& table, const host::HostFs& fs);
  // Processes kept: those of the last table scanned.
  size_t size() const;
  // Command lines read so far.
  uint64_t reads() const;

 private:
  struct Seen {
    int32_t pid;
    uint64_t starttime;
    std::string comm;
    bool matches;
  };
  const std::string literal_;
  mutable core::Mutex mu_;  // guards the state below
  std::vector<Seen> seen_ ABSL_GUARDED_BY(mu_);  // ascending pid
  uint64_t reads_ ABSL_GUARDED_BY(mu_) = 0;
};

// The apparent size in bytes of dir and everything beneath it, as `du -sb dir/` sums it:
// lstat sizes, links below the top not followed, each multiply-linked file once; whatever
// cannot be read adds nothing, and 0 when dir itself cannot be.
uint64_t DirectoryApparentBytes(const std::string& dir);

// Collectors and the sampler step of the agent's self-report. procs and config must outlive it.
// Thread-safe.
class AgentCollectors {
 public:
  AgentCollectors(ProcessCollectors& procs, ProcessCpuTable& cpu_table, ConfigSource config,
                  AgentProbes probes);

  CollectorResult AgentMetrics();
  CollectorResult AgentAddrResolution();
  CollectorResult AgentRetry();
  CollectorResult FilledDataMetrics();
  // Measures the agent and, when exactly one is running, the updater, over one common second.
  void UpdateProcessStat(std::stop_token stop);
  // Its two halves: the first reading, then (at the window's until) the second and the store.
  ProcessCollectors::CpuWindow StartProcessStat();
  void FinishProcessStat(ProcessCollectors::CpuWindow& window);
  // For tests: the updater scan's kept command-line matches.
  const CmdlineMatchCache& updater_lines() const { return updater_lines_; }

 private:
  // The spool's size through the guard when there is one; nothing (logged) when the sum did
  // not answer within kSpoolSumWait or is still held from an earlier tick.
  std::optional<uint64_t> SpoolBytes(const std::string& dir);
  // The updater's process id (getPid).
  [[nodiscard]] std::expected<int32_t, std::string> GetPid();

  ProcessCollectors& procs_;
  ProcessCpuTable& cpu_table_;
  const ConfigSource config_;
  AgentProbes probes_;
  CmdlineMatchCache updater_lines_;
};

}  // namespace collect
