// The collection scheduler: fifteen collector groups, each ticking on its own
// interval in its own task, and the background samplers that keep the
// histories rate-based collectors read.
//
// On each tick a group calls its collectors in order, stamps every sample
// with the host address, the tick time and the group interval, and puts it
// into the send queue through a sink, waiting while the queue is full.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sample/metric_value.h"
#include "core/config.h"

namespace collect {

// What a collector returns: a list of samples, an empty list, or no list at
// all (a failure, which the collector has logged). Samples leave Endpoint,
// Timestamp and Frequency unset.
using CollectorResult = std::optional<std::vector<sample::MetricValue>>;

// A collector and the name its log lines use.
struct NamedCollector {
  std::string_view name;
  std::function<CollectorResult()> fn;
};

// `FuncsAndInterval`: one collector group.
struct FuncsAndInterval {
  std::vector<NamedCollector> fs;  // called in this order
  int64_t interval = 60;           // seconds, always > 0
};

// The fifteen groups in table order, with every interval read from cfg (0 or
// less counts as 60). Groups whose collectors are not built yet have an empty
// list; they start no task.
std::vector<FuncsAndInterval> BuildMappers(const core::GlobalConfig& cfg);

// `BuildMappers`: builds the process-wide table from the current configuration.
// Called once by the start sequence, before Collect. A later reload does not
// change the intervals of running groups.
void BuildMappers();
// `Mappers`: the process-wide table; empty before BuildMappers.
const std::vector<FuncsAndInterval>& Mappers();

// Where a group puts each stamped sample: waits while the send queue is full;
// false when stop was requested first.
using SampleSink = std::function<bool(sample::MetricValue, std::stop_token)>;

// Counters for the agent statistics. Process-wide instance: CollectCounters().
struct SchedulerCounters {
  // Unix seconds at the end of the last tick, of any group, that queued a sample.
  std::atomic<int64_t> LastUploadTime{0};
  // Samples the groups have collected, in all.
  std::atomic<int64_t> BuiltInProcesNum{0};
  // Milliseconds the last finished tick of any group spent in its collectors.
  std::atomic<int64_t> BuiltInCurrentLatency{0};
  // The largest BuiltInCurrentLatency since start.
  std::atomic<int64_t> BuiltInMaxLatency{0};
};
SchedulerCounters& CollectCounters();

// Time as the scheduler sees it: a monotonic clock for the tickers, the wall
// clock for stamps, and a wait that a stop ends. Tests pass a simulated one.
class SchedClock {
 public:
  virtual ~SchedClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Waits until t (returns at once when t has passed) or a stop; false on stop.
  virtual bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t) = 0;
};
// The real clocks. Thread-safe.
SchedClock& RealSchedClock();

// A whole number drawn uniformly from 0 to n-1 (0 when n < 1), after
// reseeding the shared generator from the clock's nanoseconds, so that a fleet
// of agents started together does not tick in step.
int64_t RandStartDelay(int64_t n);

using ConfigSource = std::function<std::shared_ptr<const core::GlobalConfig>()>;

struct SchedulerOptions {
  SampleSink sink;                         // required
  ConfigSource config;                     // defaults to core::Config
  SchedClock* clock = nullptr;             // defaults to RealSchedClock(); not owned
  std::function<int64_t(int64_t n)> rand;  // defaults to RandStartDelay
  std::chrono::nanoseconds second{std::chrono::seconds(1)};  // one interval second
  std::chrono::nanoseconds start_pause{std::chrono::seconds(1)};
  SchedulerCounters* counters = nullptr;  // defaults to CollectCounters(); not owned
};

// Runs collector groups. Owns the group tasks; destroying it stops and joins
// them. Thread-safe.
class Scheduler {
 public:
  explicit Scheduler(SchedulerOptions options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // `Collect`: pauses start_pause; when transfer.enabled is false logs
  // "[cron][Collect] transfer is disable" (WARN) and starts nothing; otherwise
  // starts one task per group that has collectors. Returns after starting them.
  void Collect(const std::vector<FuncsAndInterval>& mappers);

  // The loop of one group until stop: a random start delay of 0 to S-1
  // seconds, then a ticker of period S. A tick whose work outlasts S leaves
  // at most one tick waiting; the ones in between are lost. So the first tick
  // comes S to 2S-1 seconds after the start.
  void RunGroup(std::stop_token stop, const FuncsAndInterval& group);

  // One tick: calls the collectors in order, counts, stamps every sample
  // (Endpoint the current ip, Timestamp the tick time, Frequency the
  // interval) and puts it into the sink. False when stopped while the sink
  // waited.
  bool Tick(std::stop_token stop, const FuncsAndInterval& group);

  // Stops and joins every task started by Collect. Idempotent.
  void Stop();

 private:
  SchedulerOptions options_;
  SchedClock& clock_;
  SchedulerCounters& counters_;
  std::stop_source stop_;  // ends the Collect pause

  std::mutex tasks_mu_;  // guards tasks_
  std::vector<std::jthread> tasks_;
};

// `Collect` for the agent: the process-wide scheduler over Mappers(), putting
// samples into `sink` (the send queue). Blocks for one second, then starts the
// group tasks and returns. Called once by the start sequence.
void Collect(SampleSink sink);

// The operand of the per-tick "采集指标打印" line: "[" then each sample in
// the one-line text form of its message (fields holding zero values left
// out), separated by blanks, then "]". Example:
//   [Metric: "sys.host.cpu.idle" Tags: "cpu=cpu0" Value: 97.5 MetricType: "gauge"]
std::string SamplesText(std::span<const sample::MetricValue> items);

// ---- background samplers ----

struct DataHistoryOptions {
  ConfigSource config;  // defaults to core::Config
  // Stores fallbacks into the configuration; defaults to core::UpdateConfig.
  std::function<void(const std::function<void(core::GlobalConfig&)>&)> update_config;
  std::chrono::nanoseconds second{std::chrono::seconds(1)};  // one interval second
  // Steps of the one-second loop, in this order; default to UpdateCpuStat
  // and UpdateDiskStats.
  std::function<void()> cpu_step;
  std::function<void()> disk_step;
  // One step of the interface sampler (every interval.net seconds); defaults
  // to UpdateIfStats.
  std::function<void()> net_step;
};

// `InitDataHistory`: the task body of the background samplers. Starts the
// periodic sampler tasks, each of which stores its interval's fallback into
// the configuration when the interval is 0 or less (interval.net 60,
// interval.agent 10, transfer.interval 60), then runs the one-second CPU and
// disk sampler loop until stop; joins the tasks it started.
void InitDataHistory(std::stop_token stop, DataHistoryOptions options = {});

// Starts InitDataHistory on a process-wide task that runs until the process
// ends. Called once by the start sequence.
void StartDataHistory();

}  // namespace collect
