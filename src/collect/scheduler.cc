#include "collect/scheduler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "collect/agent_metrics.h"
#include "collect/host_collectors.h"
#include "collect/process_metrics.h"
#include "collect/tick_loop.h"
#include "core/log.h"

namespace collect {
namespace {

using core::SteadyTime;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kDefaultInterval = 60;
// The pause of Collect before the groups start.
constexpr seconds kStartPause{1};

int64_t IntervalOr60(int64_t v) { return v <= 0 ? kDefaultInterval : v; }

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
  const size_t shown = std::min(items.size(), kMaxPrintedSamples);
  out.reserve(shown * 96);
  for (size_t i = 0; i < shown; ++i) {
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
  if (shown < items.size()) out += " ... " + std::to_string(items.size() - shown) + " more";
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

bool ReadsAroundTicks(const core::GlobalConfig& cfg, int64_t interval) {
  return cfg.interval.sampler_around_ticks && cfg.transfer.enabled && IntervalOr60(interval) > 2;
}

std::vector<FuncsAndInterval> BuildMappers(const core::GlobalConfig& cfg,
                                           HostCollectors& collectors, const MoreCollectors& more) {
  const int64_t transfer = IntervalOr60(cfg.transfer.interval);
  auto group = [](std::string name, std::vector<NamedCollector> fs, int64_t interval) {
    return FuncsAndInterval{std::move(fs), IntervalOr60(interval), std::move(name)};
  };
  auto sharing = [&group](bool FuncsAndInterval::*task) {
    return [&group, task](std::string name, std::vector<NamedCollector> fs, int64_t interval) {
      FuncsAndInterval g = group(std::move(name), std::move(fs), interval);
      g.*task = true;
      return g;
    };
  };
  // Collectors that only read counter files under /proc share one task; those that walk the
  // processes or the socket tables share another.
  auto quick = sharing(&FuncsAndInterval::quick);
  auto procs = sharing(&FuncsAndInterval::procs);
  auto guarded = sharing(&FuncsAndInterval::guarded);
  HostCollectors* const c = &collectors;
  std::vector<FuncsAndInterval> m;
  m.reserve(15);
  ProcessCollectors* const p = more.procs;
  AgentCollectors* const a = more.agent;
  auto if_procs = [p](std::vector<NamedCollector> fs) {
    return p ? std::move(fs) : std::vector<NamedCollector>{};
  };
  auto if_agent = [a](std::vector<NamedCollector> fs) {
    return a ? std::move(fs) : std::vector<NamedCollector>{};
  };
  // Each group keeps its place in the table. The group that calls the network ticks on a task of
  // its own; those that wait on a statfs or walk the spool directory (which a hung disk holds)
  // share one, their waits bounded by the statfs guard.
  m.push_back(procs("proc",
                    if_procs({{"PortMetrics", [p] { return p->PortMetrics(); }},
                              {"ProcessMetricsSafe", [p] { return p->ProcessMetricsSafe(); }},
                              {"ProcessStatus", [p] { return p->ProcessStatus(); }}}),
                    transfer));                                                           // 1
  m.push_back(quick("diskio", {{"IOStatsMetrics", [c] { return c->IOStatsMetrics(); }}},  // 2
                    cfg.interval.diskio));
  if (ReadsAroundTicks(cfg, cfg.interval.diskio)) {
    m.back().lead = [c](SteadyTime due) { (void)c->UpdateDiskStats(due); };
  }
  // Its 200 ms between two tables come after the other process groups' ticks.
  FuncsAndInterval top =
      procs("top",
            if_procs({{"Top", [p] { return p->Top(); }},
                      {"SocketStatSummaryMetrics", [p] { return p->SocketStatSummaryMetrics(); }}}),
            transfer);
  top.runs_last = true;
  m.push_back(std::move(top));                                                          // 3
  m.push_back(quick("load", {{"LoadAvgMetrics", [c] { return c->LoadAvgMetrics(); }}},  // 4
                    cfg.interval.load));
  m.push_back(quick("mem", {{"MemMetrics", [c] { return c->MemMetrics(); }}},  // 5
                    cfg.interval.mem));
  m.push_back(quick("cpu",  // 6
                    {{"CpuMetrics", [c] { return CollectorResult(c->CpuMetrics()); }}},
                    cfg.interval.cpu));
  if (ReadsAroundTicks(cfg, cfg.interval.cpu)) {
    m.back().lead = [c](SteadyTime) { (void)c->UpdateCpuStat(); };
  }
  m.push_back(quick("net", {{"NetMetrics", [c] { return c->NetMetrics(); }}},  // 7
                    cfg.interval.net));
  m.push_back(guarded("df", {{"DfMetrics", [c] { return c->DfMetrics(); }}}, transfer));  // 8
  // The updater found in the process table.
  m.push_back(procs("agent", if_agent({{"AgentMetrics", [a] { return a->AgentMetrics(); }}}),
                    cfg.interval.agent));  // 9
  m.push_back(quick("procpct", if_procs({{"ProcessPercent", [p] { return p->ProcessPercent(); }}}),
                    transfer));  // 10
  // An HTTP request of up to 5 seconds.
  m.push_back(group("addr",
                    if_agent({{"AgentAddrResolution", [a] { return a->AgentAddrResolution(); }}}),
                    transfer));  // 11
  m.push_back(
      quick("retry", if_agent({{"AgentRetry", [a] { return a->AgentRetry(); }}}), transfer));  // 12
  // du over the spool, bounded by the guard.
  m.push_back(guarded("filled",
                      if_agent({{"FilledDataMetrics", [a] { return a->FilledDataMetrics(); }}}),
                      transfer));  // 13
  std::vector<NamedCollector> klog;
  if (more.kernel_log) klog.push_back({"KernelLog", more.kernel_log});
  m.push_back(quick("klog", std::move(klog), transfer));                              // 14
  m.push_back(quick("openfile", {{"OpenFileNum", [c] { return c->OpenFileNum(); }}},  // 15
                    transfer));
  return m;
}

// ---- Scheduler ----

Scheduler::Scheduler(core::Clock& clock, SchedulerCounters& counters, ConfigSource config,
                     SampleSink sink)
    : clock_(clock), counters_(counters), config_(std::move(config)), sink_(std::move(sink)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() { tasks_.Stop(); }

void Scheduler::Collect(const std::vector<FuncsAndInterval>& mappers) {
  if (!clock_.SleepFor(tasks_.StopToken(), kStartPause)) return;
  if (!config_()->transfer.enabled) {
    core::WARN("[cron][Collect] transfer is disable");
    return;
  }
  std::vector<FuncsAndInterval> quick, procs, guarded;
  for (const FuncsAndInterval& group : mappers) {
    if (group.fs.empty()) continue;
    if (group.quick || group.procs || group.guarded) {
      (group.quick ? quick : group.procs ? procs : guarded).push_back(group);
      continue;
    }
    const std::string name = group.name.empty() ? "grp" : "grp-" + group.name;
    if (!tasks_.Start(name, [this, group](std::stop_token stop) { RunGroup(stop, group); })) {
      return;  // stopped meanwhile
    }
  }
  for (auto& [name, shared] : {std::pair("grp-quick", &quick), std::pair("grp-procs", &procs),
                               std::pair("grp-df", &guarded)}) {
    if (shared->empty()) continue;
    if (!tasks_.Start(name, [this, groups = std::move(*shared)](std::stop_token stop) {
          RunQuickGroups(stop, groups);
        })) {
      return;
    }
  }
}

bool Scheduler::OnTime(SteadyTime due) const { return clock_.SteadyNow() - due < kLateReading; }

void Scheduler::RunQuickGroups(std::stop_token stop, const std::vector<FuncsAndInterval>& groups) {
  TickLoop loop(clock_);
  // The samples of every tick taken in one wake-up, queued together after the last of them.
  std::vector<sample::MetricValue> pending;
  const SteadyTime now = clock_.SteadyNow();
  // The start delays drawn in table order; the jobs added with those that run last at the end,
  // as the loop runs jobs due together in the order they were added.
  std::vector<SteadyTime> starts;
  for (const FuncsAndInterval& group : groups) {
    // As RunGroup: a random start delay of 0 to S-1 seconds, then a ticker of period S.
    const int64_t s = IntervalOr60(group.interval);
    starts.push_back(now + clock_.RandInt(s) * SteadyTime::duration(seconds(1)));
  }
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_partition(order, [&](size_t i) { return !groups[i].runs_last; });
  for (size_t i : order) {
    const FuncsAndInterval& group = groups[i];
    const SteadyTime::duration period = seconds(IntervalOr60(group.interval));
    loop.Add(starts[i] + period, [this, &group, &pending, period](std::stop_token, SteadyTime due) {
      // Taken before the work, as RunGroup's ticker does: a tick that outlasts
      // the period leaves one tick waiting.
      const SteadyTime next = core::NextOnGrid(due, period, clock_.SteadyNow());
      // The tick's reading before the collectors that compare it with the one a second before.
      if (group.lead && OnTime(due)) group.lead(due);
      CollectTick(group, pending);
      return std::optional(next);
    });
    if (!group.lead) continue;
    loop.Add(starts[i] + period - seconds(1),
             [this, &group, period](std::stop_token, SteadyTime due) {
               if (OnTime(due)) group.lead(due);
               return std::optional(core::NextOnGrid(due, period, clock_.SteadyNow()));
             });
  }
  loop.Run(stop, [this, &pending](std::stop_token stop) { return Deliver(stop, pending); });
}

void Scheduler::RunGroup(std::stop_token stop, const FuncsAndInterval& group) {
  const int64_t s = IntervalOr60(group.interval);
  const SteadyTime::duration unit = seconds(1);
  const auto delay = clock_.RandInt(s) * unit;
  if (!clock_.SleepUntil(stop, clock_.SteadyNow() + delay)) return;

  const SteadyTime start = clock_.SteadyNow();
  const SteadyTime::duration period = s * unit;
  SteadyTime next = start + period;
  for (;;) {
    if (!clock_.SleepUntil(stop, next)) return;
    // The ticker holds at most one tick while the work runs: the next tick
    // taken is the first one scheduled after this take; later ones are lost.
    next = start + ((clock_.SteadyNow() - start) / period + 1) * period;
    if (!Tick(stop, group)) return;
  }
}

bool Scheduler::Tick(std::stop_token stop, const FuncsAndInterval& group) {
  std::vector<sample::MetricValue> items;
  CollectTick(group, items);
  return Deliver(stop, items);
}

bool Scheduler::Deliver(std::stop_token stop, std::vector<sample::MetricValue>& items) {
  if (items.empty()) return true;
  if (!sink_(items, stop)) return false;
  counters_.last_upload_time.store(UnixSeconds(clock_.WallNow()));
  return true;
}

void Scheduler::CollectTick(const FuncsAndInterval& group, std::vector<sample::MetricValue>& out) {
  const auto tick_wall = clock_.WallNow();
  const SteadyTime tick = clock_.SteadyNow();

  // Read at each tick, so that a reload turns the line on or off for running groups.
  const bool print_samples = config_()->log.stderr_samples;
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
    if (print_samples) core::Info("采集指标打印", SamplesText(*got));
    if (items.empty()) {
      items = std::move(*got);
    } else {
      items.insert(items.end(), std::make_move_iterator(got->begin()),
                   std::make_move_iterator(got->end()));
    }
  }

  counters_.built_in_process_num.fetch_add(static_cast<int64_t>(items.size()));
  const int64_t latency = duration_cast<milliseconds>(clock_.SteadyNow() - tick).count();
  counters_.built_in_current_latency.store(latency);
  StoreMax(counters_.built_in_max_latency, latency);
  counters_.groups.Record(group.name.empty() ? "grp" : group.name, latency, items.size(),
                          UnixSeconds(tick_wall));

  // Read at stamping time, so that a new address reaches the next tick.
  const std::string endpoint = config_()->ip;
  const int64_t timestamp = UnixSeconds(tick_wall);
  const int64_t frequency = IntervalOr60(group.interval);
  for (sample::MetricValue& mv : items) {
    mv.endpoint = endpoint;
    mv.timestamp = timestamp;
    mv.frequency = frequency;
  }
  if (out.empty()) {
    out = std::move(items);
  } else {
    out.insert(out.end(), std::make_move_iterator(items.begin()),
               std::make_move_iterator(items.end()));
  }
}

}  // namespace collect
