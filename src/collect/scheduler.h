// The collection scheduler: fifteen collector groups, each ticking on its own
// interval, in its own task or in a task shared with groups of its kind.
//
// On each tick a group calls its collectors in order, stamps every sample
// with the host address, the tick time and the group interval, and puts it
// into the send queue through a sink, waiting while the queue is full.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "collect/collector.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "sample/metric_value.h"

namespace collect {

class HostCollectors;

// A collector and the name its log lines use.
struct NamedCollector {
  std::string_view name;
  std::function<CollectorResult()> fn;
};

// `FuncsAndInterval`: one collector group.
struct FuncsAndInterval {
  std::vector<NamedCollector> fs;  // called in this order
  int64_t interval = 60;           // seconds, always > 0
  // Names the group's thread "grp-<name>" (at most 11 characters, so that the
  // whole name fits the 15 the kernel keeps).
  std::string name;
  // The collectors only read local counter files and never wait on anything
  // outside the process: the group ticks in the shared task "grp-quick" (see
  // TickLoop) instead of a task of its own. A group that may wait (a shell-out,
  // a statfs) must leave this off, so that it never delays another group's tick.
  bool quick = false;
  // The collectors walk the process table or the kernel's socket tables: milliseconds of
  // reading, no disk outside /proc and no network. Such groups tick in the shared task
  // "grp-procs" (see TickLoop), apart from the quick ones, whose counters stay off /proc's
  // per-process files.
  bool procs = false;
  // In a shared task, runs after the other groups due with it: its tick waits out a window
  // (top's 200 ms between two tables) that must not hold theirs.
  bool runs_last = false;
  // The collectors' waits on a disk (a statfs, the spool walk) run on the statfs guard's worker,
  // which gives each up within seconds: such groups tick in the shared task "grp-df".
  bool guarded = false;
  // A reading taken one second before each tick and again at the tick before the collectors,
  // each given its due time, for collectors that compare the two. Run by the shared tasks only
  // (quick, procs, guarded); the interval must be above 2.
  std::function<void(core::SteadyTime)> lead;
};

// With interval.sampler_around_ticks, a CPU or disk-I/O group whose interval (0 or less counting
// as 60) is above 2 takes its readings itself, as its lead, and the one-second sampler leaves that
// step out: at 1 or 2 s every second is read either way. Not with transfer.enabled false: no group
// runs then, and the sampler keeps the histories that the local API shows.
bool ReadsAroundTicks(const core::GlobalConfig& cfg, int64_t interval);

// The fifteen groups in table order, with every interval read from cfg (0 or
// less counts as 60) and the collectors of `collectors`, which must outlive
// the groups' tasks. Groups whose collectors are not built yet have an empty
// list; they start no task. Called once by the start sequence: a later reload
// does not change the intervals of running groups.
class ProcessCollectors;
class AgentCollectors;

// Collectors that live outside HostCollectors; each left null (empty) keeps its groups empty.
// All must outlive the groups' tasks.
struct MoreCollectors {
  ProcessCollectors* procs = nullptr;
  AgentCollectors* agent = nullptr;
  std::function<CollectorResult()> kernel_log;
};

std::vector<FuncsAndInterval> BuildMappers(const core::GlobalConfig& cfg,
                                           HostCollectors& collectors,
                                           const MoreCollectors& more = {});

// Where a group puts the stamped samples of one tick, in order: waits while the
// send queue is full; false when stop was requested first. One call per tick,
// so that a collection costs the consumer one wake-up rather than one per sample.
using SampleSink = std::function<bool(std::vector<sample::MetricValue>&, std::stop_token)>;

// The last tick of one collector group: how long its collectors took, and the Unix second of
// its last tick that gave samples (0 before the first).
struct GroupTick {
  int64_t duration_ms = 0;
  int64_t last_samples_unix = 0;
  int64_t samples = 0;  // of the last tick
  bool operator==(const GroupTick&) const = default;
};

// The last tick of every group by name, for the exposition. Thread-safe.
class GroupTicks {
 public:
  void Record(const std::string& group, int64_t duration_ms, size_t samples, int64_t unix_now) {
    core::MutexLock lock(mu_);
    GroupTick& t = ticks_[group];
    t.duration_ms = duration_ms;
    t.samples = static_cast<int64_t>(samples);
    if (samples > 0) t.last_samples_unix = unix_now;
  }
  std::map<std::string, GroupTick> Snapshot() const {
    core::MutexLock lock(mu_);
    return ticks_;
  }

 private:
  mutable core::Mutex mu_;  // guards ticks_
  std::map<std::string, GroupTick> ticks_ ABSL_GUARDED_BY(mu_);
};

// Counters for the agent statistics; owned by the agent, updated by the
// scheduler's groups.
struct SchedulerCounters {
  // Unix seconds at the end of the last tick, of any group, that queued a sample.
  std::atomic<int64_t> last_upload_time{0};
  // Samples the groups have collected, in all.
  std::atomic<int64_t> built_in_process_num{0};
  // Milliseconds the last finished tick of any group spent in its collectors.
  std::atomic<int64_t> built_in_current_latency{0};
  // The largest built_in_current_latency since start.
  std::atomic<int64_t> built_in_max_latency{0};
  GroupTicks groups;
};

// Runs collector groups, one named task each. The groups wait and stamp
// through clock (random start delays from clock.RandInt), count into
// counters, read the address and transfer.enabled from config and put their
// samples into sink. clock and counters are not owned and must outlive the
// scheduler. Destroying it stops and joins the tasks. Thread-safe.
class Scheduler {
 public:
  Scheduler(core::Clock& clock, SchedulerCounters& counters, ConfigSource config, SampleSink sink);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // `Collect`: pauses one second; when transfer.enabled is false logs
  // "[cron][Collect] transfer is disable" (WARN) and starts nothing;
  // otherwise starts one task per group that has collectors and is neither
  // quick, procs nor guarded, and one task for each of those three kinds.
  // Returns after starting them; a Stop during the pause ends it at once.
  void Collect(const std::vector<FuncsAndInterval>& mappers);

  // The loop of one group until stop: a random start delay of 0 to S-1
  // seconds, then a ticker of period S. A tick whose work outlasts S leaves
  // at most one tick waiting; the ones in between are lost. So the first tick
  // comes S to 2S-1 seconds after the start.
  void RunGroup(std::stop_token stop, const FuncsAndInterval& group);
  // RunGroup of every group in groups, all in the calling thread: the start
  // delays are drawn in order, and ticks that fall due together run in one
  // wake-up, in order (those that run last after the others), and put their
  // samples into the sink in one call.
  void RunQuickGroups(std::stop_token stop, const std::vector<FuncsAndInterval>& groups);

  // One tick: calls the collectors in order, counts, stamps every sample
  // (Endpoint the current ip, Timestamp the tick time, Frequency the
  // interval) and puts them into the sink at once. Each collector's samples
  // are also written to standard error as one "采集指标打印" line unless
  // log.stderr_samples is false. False when stopped while the sink waited.
  bool Tick(std::stop_token stop, const FuncsAndInterval& group);

  // Stops and joins every task started by Collect. Idempotent.
  void Stop();

 private:
  // A group's own reading (its lead) taken this late would not match the time it is stamped
  // with (a full send queue holds the loop): it is left out, and the collector compares the two
  // readings it has, whose stamps say their window.
  static constexpr std::chrono::milliseconds kLateReading{100};
  bool OnTime(core::SteadyTime due) const;
  // The collecting half of Tick: calls, counts and stamps, appending to out.
  void CollectTick(const FuncsAndInterval& group, std::vector<sample::MetricValue>& out);
  // The queueing half: puts items into the sink (when any) and notes the time.
  bool Deliver(std::stop_token stop, std::vector<sample::MetricValue>& items);

  core::Clock& clock_;
  SchedulerCounters& counters_;
  const ConfigSource config_;
  const SampleSink sink_;
  core::TaskGroup tasks_;  // last: stopped before the members the tasks use go
};

// The operand of the per-tick "采集指标打印" line: "[" then each sample in
// the one-line text form of its message (fields holding zero values left
// out), separated by blanks, then "]". Example:
//   [Metric: "sys.host.cpu.idle" Tags: "cpu=cpu0" Value: 97.5 MetricType: "gauge"]
// Past kMaxPrintedSamples the rest is only counted ("... 5000 more]"): the line goes to standard
// error on every tick, and a collector with a runaway watch list would write megabytes a second.
// Far above any normal tick (a 512-CPU host's CPU group is about 5,000 samples; the watch lists
// are cut at 1000 names of 7 samples), so that a normal run's line stays whole.
inline constexpr size_t kMaxPrintedSamples = 10000;
std::string SamplesText(std::span<const sample::MetricValue> items);

}  // namespace collect
