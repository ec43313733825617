#include "collect/scheduler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <random>
#include <string>
#include <utility>

#include "collect/cpustat.h"
#include "collect/netio.h"
#include "collect/sys_metrics.h"
#include "core/clock.h"
#include "core/log.h"

namespace collect {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int64_t kDefaultInterval = 60;

int64_t IntervalOr60(int64_t v) { return v <= 0 ? kDefaultInterval : v; }

class RealClock final : public SchedClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }
  bool SleepUntil(std::stop_token stop, SteadyTime t) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
  }
};

// The double as the text format prints it: %.15g when that reads back
// exactly, else %.17g.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  double back = 0;
  std::from_chars(buf, r.ptr, back);
  if (back != v) r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  out.append(buf, r.ptr);
}

// A quoted text as the text format prints it, UTF-8 kept.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t plain = 0;  // start of the run of characters copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool special = c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\';
    if (!special) continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
      case '\'':
      case '\\':
        out += '\\';
        out += static_cast<char>(c);
        break;
      default: {
        const char octal[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)),
                              char('0' + (c & 7))};
        out.append(octal, sizeof octal);
      }
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

}  // namespace

// Written by hand rather than through the protobuf printer: this line is
// written on every tick, and the printer costs several times what the CPU
// collector itself does.
std::string SamplesText(std::span<const sample::MetricValue> items) {
  std::string out = "[";
  out.reserve(items.size() * 96);
  for (size_t i = 0; i < items.size(); ++i) {
    const sample::MetricValue& mv = items[i];
    if (i > 0) out += ' ';
    bool first = true;
    // Fields in message order; those holding their zero value are left out.
    auto field = [&](std::string_view name) {
      if (!first) out += ' ';
      first = false;
      out += name;
      out += ": ";
    };
    if (!mv.metric.empty()) {
      field("Metric");
      AppendQuoted(out, mv.metric);
    }
    if (!mv.endpoint.empty()) {
      field("Endpoint");
      AppendQuoted(out, mv.endpoint);
    }
    if (!mv.tags.empty()) {
      field("Tags");
      AppendQuoted(out, mv.tags);
    }
    if (mv.value != 0) {
      field("Value");
      AppendDouble(out, mv.value);
    }
    if (mv.timestamp != 0) {
      field("Timestamp");
      out += std::to_string(mv.timestamp);
    }
    if (!mv.metric_type.empty()) {
      field("MetricType");
      AppendQuoted(out, mv.metric_type);
    }
    if (mv.frequency != 0) {
      field("Frequency");
      out += std::to_string(mv.frequency);
    }
  }
  out += ']';
  return out;
}

namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

void StoreMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

// ---- the table ----

std::vector<FuncsAndInterval> BuildMappers(const core::GlobalConfig& cfg) {
  const int64_t transfer = IntervalOr60(cfg.transfer.interval);
  auto group = [](std::vector<NamedCollector> fs, int64_t interval) {
    return FuncsAndInterval{std::move(fs), IntervalOr60(interval)};
  };
  std::vector<FuncsAndInterval> m;
  m.reserve(15);
  // Each group keeps its place in the table; an empty list marks collectors
  // that are not built yet and join the group when they are.
  m.push_back(group({/* PortMetrics, ProcessMetricsSafe, ProcessStatus */}, transfer));  // 1
  m.push_back(group({{"IOStatsMetrics", IOStatsMetrics}}, cfg.interval.diskio));         // 2
  m.push_back(group({/* Top, SocketStatSummaryMetrics */}, transfer));                   // 3
  m.push_back(group({{"LoadAvgMetrics", LoadAvgMetrics}}, cfg.interval.load));           // 4
  m.push_back(group({{"MemMetrics", MemMetrics}}, cfg.interval.mem));                    // 5
  m.push_back(group({{"CpuMetrics", [] { return CollectorResult(CpuMetrics()); }}},      // 6
                    cfg.interval.cpu));
  m.push_back(group({{"NetMetrics", NetMetrics}}, cfg.interval.net));  // 7
  m.push_back(group({{"DfMetrics", DfMetrics}}, transfer));            // 8
  m.push_back(group({/* AgentMetrics */}, cfg.interval.agent));        // 9
  m.push_back(group({/* ProcessPercent */}, transfer));                // 10
  m.push_back(group({/* AgentAddrResolution */}, transfer));           // 11
  m.push_back(group({/* AgentRetry */}, transfer));                    // 12
  m.push_back(group({/* FilledDataMetrics */}, transfer));             // 13
  m.push_back(group({/* KernelLog */}, transfer));                     // 14
  m.push_back(group({{"OpenFileNum", OpenFileNum}}, transfer));        // 15
  return m;
}

namespace {
// Written once by BuildMappers before any group runs, then only read.
std::vector<FuncsAndInterval>& MappersStorage() {
  static auto* mappers = new std::vector<FuncsAndInterval>();
  return *mappers;
}
}  // namespace

void BuildMappers() { MappersStorage() = BuildMappers(*core::Config()); }

const std::vector<FuncsAndInterval>& Mappers() { return MappersStorage(); }

SchedulerCounters& CollectCounters() {
  static auto* counters = new SchedulerCounters();
  return *counters;
}

SchedClock& RealSchedClock() {
  static auto* clock = new RealClock();
  return *clock;
}

int64_t RandStartDelay(int64_t n) {
  static std::mutex mu;  // guards gen
  static std::mt19937_64 gen;
  if (n < 1) return 0;
  const auto ns = std::chrono::system_clock::now().time_since_epoch();
  std::lock_guard lock(mu);
  gen.seed(static_cast<uint64_t>(duration_cast<nanoseconds>(ns).count()));
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

// ---- Scheduler ----

Scheduler::Scheduler(SchedulerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealSchedClock()),
      counters_(options_.counters != nullptr ? *options_.counters : CollectCounters()) {
  if (!options_.config) options_.config = [] { return core::Config(); };
  if (!options_.rand) options_.rand = RandStartDelay;
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() {
  stop_.request_stop();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
}

void Scheduler::Collect(const std::vector<FuncsAndInterval>& mappers) {
  if (!core::SleepFor(stop_.get_token(), options_.start_pause)) return;
  if (!options_.config()->transfer.enabled) {
    core::WARN("[cron][Collect] transfer is disable");
    return;
  }
  std::lock_guard lock(tasks_mu_);
  if (stop_.stop_requested()) return;
  for (const FuncsAndInterval& group : mappers) {
    if (group.fs.empty()) continue;
    tasks_.emplace_back([this, group](std::stop_token stop) { RunGroup(stop, group); });
  }
}

void Scheduler::RunGroup(std::stop_token stop, const FuncsAndInterval& group) {
  const int64_t s = IntervalOr60(group.interval);
  const auto unit = duration_cast<SteadyTime::duration>(options_.second);
  const auto delay = options_.rand(s) * unit;
  if (!clock_.SleepUntil(stop, clock_.Now() + delay)) return;

  const SteadyTime start = clock_.Now();
  const SteadyTime::duration period = s * unit;
  SteadyTime next = start + period;
  for (;;) {
    if (!clock_.SleepUntil(stop, next)) return;
    // The ticker holds at most one tick while the work runs: the next tick
    // taken is the first one scheduled after this take; later ones are lost.
    next = start + ((clock_.Now() - start) / period + 1) * period;
    if (!Tick(stop, group)) return;
  }
}

bool Scheduler::Tick(std::stop_token stop, const FuncsAndInterval& group) {
  const auto tick_wall = clock_.WallNow();
  const SteadyTime tick = clock_.Now();

  std::vector<sample::MetricValue> items;
  for (const NamedCollector& c : group.fs) {
    CollectorResult got = c.fn();
    if (!got) {
      core::ERRORF("[cron][collect] items is nil, func name: %s\n", c.name);
      continue;
    }
    if (got->empty()) {
      core::INFOF("[cron][collect] items length is 0, func name: %s\n", c.name);
      continue;
    }
    core::Info("采集指标打印", SamplesText(*got));
    if (items.empty()) {
      items = std::move(*got);
    } else {
      items.insert(items.end(), std::make_move_iterator(got->begin()),
                   std::make_move_iterator(got->end()));
    }
  }

  counters_.BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()));
  const int64_t latency = duration_cast<milliseconds>(clock_.Now() - tick).count();
  counters_.BuiltInCurrentLatency.store(latency);
  StoreMax(counters_.BuiltInMaxLatency, latency);

  // Read at stamping time, so that a new address reaches the next tick.
  const std::string endpoint = options_.config()->ip;
  const int64_t timestamp = UnixSeconds(tick_wall);
  const int64_t frequency = IntervalOr60(group.interval);
  for (sample::MetricValue& mv : items) {
    mv.endpoint = endpoint;
    mv.timestamp = timestamp;
    mv.frequency = frequency;
    if (!options_.sink(std::move(mv), stop)) return false;
  }
  if (!items.empty()) counters_.LastUploadTime.store(UnixSeconds(clock_.WallNow()));
  return true;
}

void Collect(SampleSink sink) {
  // Runs for the life of the process; never destroyed, so no task is joined at exit.
  static auto* scheduler = new Scheduler(SchedulerOptions{.sink = std::move(sink)});
  scheduler->Collect(Mappers());
}

// ---- background samplers ----

namespace {

// A periodic sampler task: its step, then the interval's fallback, then a
// sleep of interval/divisor seconds read from the current configuration.
struct SamplerTask {
  std::function<void()> step;  // empty until the sampler is built
  int64_t (*get)(const core::GlobalConfig&);
  void (*set)(core::GlobalConfig&, int64_t);
  int64_t fallback;
  int64_t divisor;
};

void RunSampler(std::stop_token stop, const SamplerTask& task, const DataHistoryOptions& o) {
  for (;;) {
    if (task.step) task.step();
    int64_t interval = task.get(*o.config());
    if (interval <= 0) {
      o.update_config([&task](core::GlobalConfig& c) {
        if (task.get(c) <= 0) task.set(c, task.fallback);
      });
      interval = task.fallback;
    }
    // At least one second: transfer.interval 1 halves to 0, which would spin.
    const int64_t secs = std::max<int64_t>(1, interval / task.divisor);
    if (!core::SleepFor(stop, secs * o.second)) return;
  }
}

}  // namespace

void InitDataHistory(std::stop_token stop, DataHistoryOptions o) {
  if (!o.config) o.config = [] { return core::Config(); };
  if (!o.update_config) o.update_config = core::UpdateConfig;
  // The samplers log their own failures.
  if (!o.cpu_step) o.cpu_step = [] { (void)UpdateCpuStat(); };
  if (!o.disk_step) o.disk_step = [] { (void)UpdateDiskStats(); };
  if (!o.net_step) o.net_step = [] { (void)UpdateIfStats(); };

  const SamplerTask tasks[] = {
      // Interface counters.
      {o.net_step, [](const core::GlobalConfig& c) { return c.interval.net; },
       [](core::GlobalConfig& c, int64_t v) { c.interval.net = v; }, 60, 1},
      // The agent's own process: UpdateProcessStat joins here. Its fallback
      // (10) differs from the agent group's (60) on purpose.
      {{},
       [](const core::GlobalConfig& c) { return c.interval.agent; },
       [](core::GlobalConfig& c, int64_t v) { c.interval.agent = v; },
       10,
       1},
      // Watched processes: UpdateCommonProcessStat joins here.
      {{},
       [](const core::GlobalConfig& c) { return c.transfer.interval; },
       [](core::GlobalConfig& c, int64_t v) { c.transfer.interval = v; },
       60,
       2},
  };
  std::vector<std::jthread> running;  // joined when this returns
  for (const SamplerTask& t : tasks) {
    running.emplace_back([&t, &o](std::stop_token st) { RunSampler(st, t, o); });
  }
  // The kernel-log follower, CollectKernelLog(log.logdir), joins here as its own task.

  // The one-second loop: CPU readings, then disk counters.
  while (!stop.stop_requested()) {
    o.cpu_step();
    o.disk_step();
    if (!core::SleepFor(stop, o.second)) break;
  }
  for (auto& t : running) t.request_stop();
}

void StartDataHistory() {
  // Runs for the life of the process; never joined.
  static auto* task = new std::jthread([](std::stop_token stop) { InitDataHistory(stop); });
  (void)task;
}

}  // namespace collect
