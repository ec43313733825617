#include "collect/scheduler.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collect/agent_metrics.h"
#include "collect/host_collectors.h"
#include "collect/process_metrics.h"
#include "collect/samplers.h"
#include "core/file.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"

namespace collect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using support::LogCapture;

// The agent log goes to the capture before any test writes a line.
const bool kLogCaptured = LogCapture::FromStart();

// Simulated time for one group run in the test's own thread: a wait returns at
// once with the clock moved to its end, so a group runs tick after tick
// without real waiting. The wall clock is half a second past a whole second,
// so that stamps must round down.
support::FakeClock GroupClock() {
  return support::FakeClock(/*auto_advance=*/true, milliseconds(500));
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    if (std::getline(in, name)) out.push_back(name);
  }
  return out;
}

// Polls cond for up to ten seconds.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return cond();
}

sample::MetricValue Sample(std::string metric) {
  return sample::NewMetricValue(metric, "gauge", {"k=v"}, 1.25);
}

std::shared_ptr<const core::GlobalConfig> ConfigWith(std::string ip, bool enabled = true) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->ip = std::move(ip);
  cfg->transfer.enabled = enabled;
  return cfg;
}

// Records what a group queues; thread-safe.
struct Recorder {
  std::mutex mu;  // guards samples and calls
  std::vector<sample::MetricValue> samples;
  int calls = 0;

  SampleSink Sink() {
    return [this](std::vector<sample::MetricValue>& tick, std::stop_token) {
      std::lock_guard lock(mu);
      ++calls;
      for (auto& mv : tick) samples.push_back(std::move(mv));
      tick.clear();
      return true;
    };
  }
  std::vector<sample::MetricValue> Get() {
    std::lock_guard lock(mu);
    return samples;
  }
};

// A group run in the test's own thread on simulated time, stopped after
// `ticks` ticks (counted by the first collector's calls).
struct GroupRun {
  support::FakeClock clock = GroupClock();
  Recorder queue;
  SchedulerCounters counters;
  std::shared_ptr<const core::GlobalConfig> config = ConfigWith("10.1.2.3");
  int64_t delay = 0;
  std::vector<int64_t> rand_asked;
  std::vector<double> tick_times;  // clock seconds at each tick
  bool quick = false;              // run as the one group of the shared task

  // Runs `fs` as one group of `interval` seconds for `ticks` ticks. `work`
  // runs inside each tick (before the collectors), given the tick index.
  void Run(int64_t interval, std::vector<NamedCollector> fs, int ticks,
           std::function<void(int)> work = {}) {
    std::stop_source stop;
    int seen = 0;
    fs.insert(fs.begin(), NamedCollector{"Timer", [&, work]() -> CollectorResult {
                                           tick_times.push_back(clock.Elapsed());
                                           if (work) work(seen);
                                           if (++seen == ticks) stop.request_stop();
                                           return std::vector<sample::MetricValue>{};
                                         }});
    clock.SetRand([this](int64_t n) {
      rand_asked.push_back(n);
      return delay;
    });
    Scheduler scheduler(
        clock, counters, [this] { return config; }, queue.Sink());
    FuncsAndInterval group{std::move(fs), interval};
    if (quick) {
      scheduler.RunQuickGroups(stop.get_token(), {group});
    } else {
      scheduler.RunGroup(stop.get_token(), group);
    }
  }
};

NamedCollector Returns(std::string_view name, std::vector<std::string> metrics) {
  return {name, [metrics]() -> CollectorResult {
            std::vector<sample::MetricValue> out;
            for (const auto& m : metrics) out.push_back(Sample(m));
            return out;
          }};
}

// ---- the table ----

// The agent's collectors over the fixture host.
struct FixtureCollectors {
  const host::HostFs host = support::FixtureHost();
  support::FakeClock clock;
  metrics::Registry registry;
  std::shared_ptr<const core::GlobalConfig> cfg = std::make_shared<core::GlobalConfig>();
  HostCollectors collectors{host, registry, [this] { return cfg; }, clock};
};

TEST(BuildMappersTest, FifteenGroupsWithTheirIntervals) {
  FixtureCollectors c;
  core::GlobalConfig cfg;
  cfg.transfer.interval = 29;
  cfg.interval = {.cpu = 7, .net = 11, .mem = 13, .load = 17, .diskio = 19, .agent = 23};
  std::vector<FuncsAndInterval> m = BuildMappers(cfg, c.collectors);
  ASSERT_EQ(m.size(), 15u);
  std::vector<int64_t> intervals;
  std::vector<std::string> names;
  std::vector<std::string_view> collectors;
  for (const auto& g : m) {
    intervals.push_back(g.interval);
    names.push_back(g.name);
    EXPECT_LE(("grp-" + g.name).size(), 15u) << g.name;
    for (const NamedCollector& f : g.fs) collectors.push_back(f.name);
  }
  EXPECT_THAT(intervals, ElementsAre(29, 19, 29, 17, 13, 7, 11, 29, 23, 29, 29, 29, 29, 29, 29));
  EXPECT_THAT(names,
              ElementsAre("proc", "diskio", "top", "load", "mem", "cpu", "net", "df", "agent",
                          "procpct", "addr", "retry", "filled", "klog", "openfile"));
  EXPECT_THAT(collectors, ElementsAre("IOStatsMetrics", "LoadAvgMetrics", "MemMetrics",
                                      "CpuMetrics", "NetMetrics", "DfMetrics", "OpenFileNum"));
  // Only the groups that read counter files share a task; df waits on statfs.
  std::vector<std::string> quick;
  for (const auto& g : m) {
    if (g.quick) quick.push_back(g.name);
  }
  EXPECT_THAT(quick, ElementsAre("diskio", "load", "mem", "cpu", "net", "procpct", "retry", "klog",
                                 "openfile"));
  // The groups that walk the processes or the socket tables share another; top, whose tick
  // waits out its window, after the others due with it. df and filled, whose waits on a disk the
  // statfs guard bounds, share a third; addr keeps its own.
  std::vector<std::string> procs, last, guarded;
  for (const auto& g : m) {
    EXPECT_EQ(g.quick + g.procs + g.guarded, g.name == "addr" ? 0 : 1) << g.name;
    if (g.procs) procs.push_back(g.name);
    if (g.runs_last) last.push_back(g.name);
    if (g.guarded) guarded.push_back(g.name);
  }
  EXPECT_THAT(procs, ElementsAre("proc", "top", "agent"));
  EXPECT_THAT(guarded, ElementsAre("df", "filled"));
  EXPECT_THAT(last, ElementsAre("top"));
  ASSERT_EQ(m[5].fs.size(), 1u);
  EXPECT_EQ(m[5].fs[0].name, "CpuMetrics");
  // The groups call the collectors they were given: memory of the fixture host.
  ASSERT_EQ(m[4].fs.size(), 1u);
  CollectorResult mem = m[4].fs[0].fn();
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(mem->size(), 8u);
  EXPECT_GT(c.collectors.gauges().mem.memory_used.Value(), 0);

  cfg.transfer.interval = 0;
  cfg.interval = {.cpu = 0, .net = -5, .mem = 0, .load = 0, .diskio = 0, .agent = 0};
  for (const auto& g : BuildMappers(cfg, c.collectors)) EXPECT_EQ(g.interval, 60);
}

TEST(BuildMappersTest, TheProcessAgentAndKernelLogCollectorsJoinTheirGroups) {
  FixtureCollectors c;
  core::WatchLists watch;
  ProcessCpuTable cpu;
  ProcessCollectors procs(c.host, c.registry, c.clock, watch, cpu);
  AgentCollectors agent(
      procs, cpu, [&c] { return c.cfg; }, AgentProbes{});
  int klog_calls = 0;
  const auto m = BuildMappers(core::GlobalConfig{}, c.collectors,
                              MoreCollectors{.procs = &procs, .agent = &agent, .kernel_log = [&] {
                                               ++klog_calls;
                                               return CollectorResult(std::in_place);
                                             }});
  std::map<std::string, std::vector<std::string_view>> groups;
  for (const auto& g : m) {
    for (const NamedCollector& f : g.fs) groups[g.name].push_back(f.name);
  }
  EXPECT_THAT(groups["proc"], ElementsAre("PortMetrics", "ProcessMetricsSafe", "ProcessStatus"));
  EXPECT_THAT(groups["top"], ElementsAre("Top", "SocketStatSummaryMetrics"));
  EXPECT_THAT(groups["agent"], ElementsAre("AgentMetrics"));
  EXPECT_THAT(groups["procpct"], ElementsAre("ProcessPercent"));
  EXPECT_THAT(groups["addr"], ElementsAre("AgentAddrResolution"));
  EXPECT_THAT(groups["retry"], ElementsAre("AgentRetry"));
  EXPECT_THAT(groups["filled"], ElementsAre("FilledDataMetrics"));
  EXPECT_THAT(groups["klog"], ElementsAre("KernelLog"));
  EXPECT_TRUE(m[13].fs[0].fn().has_value());
  EXPECT_EQ(klog_calls, 1);
}

// ---- one group ----

TEST(SchedulerTest, StampsEveryTickWithAddressTimeAndInterval) {
  GroupRun run;
  run.delay = 3;
  run.Run(10, {Returns("First", {"a", "b"}), Returns("Second", {"c"})}, 2, [&](int tick) {
    if (tick == 1) run.config = ConfigWith("10.9.9.9");  // a new address
  });

  const std::vector<sample::MetricValue> got = run.queue.Get();
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> metrics;
  for (const auto& mv : got) metrics.push_back(mv.metric);
  EXPECT_THAT(metrics, ElementsAre("a", "b", "c", "a", "b", "c"));
  const int64_t first = support::FakeClock::kWallStart + 3 + 10;  // delay, then one period
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].endpoint, i < 3 ? "10.1.2.3" : "10.9.9.9");
    EXPECT_EQ(got[i].timestamp, i < 3 ? first : first + 10);
    EXPECT_EQ(got[i].frequency, 10);
    EXPECT_EQ(got[i].tags, "k=v");
    EXPECT_EQ(got[i].metric_type, "gauge");
    EXPECT_EQ(got[i].value, 1.2);
  }
}

TEST(SchedulerTest, FirstTickComesBetweenOneAndTwoPeriodsAfterStart) {
  for (auto [delay, quick] : {std::pair{0, false}, {4, false}, {0, true}, {4, true}}) {
    SCOPED_TRACE(testing::Message() << delay << (quick ? " quick" : ""));
    GroupRun run;
    run.delay = delay;
    run.quick = quick;
    run.Run(5, {}, 3);
    EXPECT_THAT(run.rand_asked, ElementsAre(5));  // a delay of 0 to 4 seconds
    EXPECT_THAT(run.tick_times, ElementsAre(5 + delay, 10 + delay, 15 + delay));
  }
}

TEST(SchedulerTest, SlowTickLeavesOneTickWaitingAndLosesTheRest) {
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick);
    GroupRun run;
    run.quick = quick;
    // The first tick's work lasts 2.5 periods.
    run.Run(10, {Returns("One", {"x"})}, 4, [&](int tick) {
      if (tick == 0) run.clock.Advance(milliseconds(25000));
    });
    // Tick 20 waited and is taken at 35; tick 30 is lost; 40 comes on time.
    EXPECT_THAT(run.tick_times, ElementsAre(10, 35, 40, 50));
    std::vector<int64_t> stamps;
    for (const auto& mv : run.queue.Get())
      stamps.push_back(mv.timestamp - support::FakeClock::kWallStart);
    EXPECT_THAT(stamps, ElementsAre(10, 35, 40, 50));  // the moment taken, not the scheduled one
  }
}

TEST(SchedulerTest, QuickGroupsKeepTheirOwnRhythmsInOneThread) {
  support::FakeClock clock = GroupClock();
  Recorder queue;
  SchedulerCounters counters;
  std::vector<std::pair<std::string, double>> ticks;  // only the loop's thread writes
  std::stop_source stop;
  auto noting = [&](std::string name) {
    return NamedCollector{"Note", [&, name]() -> CollectorResult {
                            ticks.emplace_back(name, clock.Elapsed());
                            if (ticks.size() == 7) stop.request_stop();
                            return std::vector<sample::MetricValue>{Sample(name)};
                          }};
  };
  // Start delays drawn in table order: a waits 1 s, b none, c 2 s.
  std::vector<int64_t> delays = {1, 0, 2};
  size_t draws = 0;
  clock.SetRand([&](int64_t) { return delays[draws++]; });
  Scheduler scheduler(
      clock, counters, [] { return ConfigWith("10.0.0.1"); }, queue.Sink());
  scheduler.RunQuickGroups(stop.get_token(), {FuncsAndInterval{{noting("a")}, 2, "a", true},
                                              FuncsAndInterval{{noting("b")}, 3, "b", true},
                                              FuncsAndInterval{{noting("c")}, 1, "c", true}});
  // a at 3, 5, 7; b at 3, 6; c at 3, 4, ...: ticks due together run in table order.
  using Tick = std::pair<std::string, double>;
  EXPECT_THAT(ticks, ElementsAre(Tick{"a", 3}, Tick{"b", 3}, Tick{"c", 3}, Tick{"c", 4},
                                 Tick{"a", 5}, Tick{"c", 5}, Tick{"b", 6}));
  // One put per wake-up, in tick order; the pass that the stop cut short puts nothing.
  std::vector<std::string> metrics;
  for (const auto& mv : queue.Get()) metrics.push_back(mv.metric);
  EXPECT_THAT(metrics, ElementsAre("a", "b", "c", "c", "a", "c"));
  std::lock_guard lock(queue.mu);
  EXPECT_EQ(queue.calls, 3);
}

// The process groups share one task as the quick groups do; the group whose tick waits out a
// window (top's 200 ms) runs after the others due with it, so that their ticks keep their times.
TEST(SchedulerTest, AWindowedGroupRunsAfterTheGroupsDueWithItAndDelaysNone) {
  support::FakeClock clock = GroupClock();
  Recorder queue;
  SchedulerCounters counters;
  using Tick = std::pair<std::string, double>;
  std::vector<Tick> ticks;  // only the loop's thread writes
  std::stop_source stop;
  auto noting = [&](std::string name, milliseconds window = {}) {
    return NamedCollector{"Note", [&, name, window]() -> CollectorResult {
                            ticks.emplace_back(name, clock.Elapsed());
                            clock.Advance(window);
                            if (ticks.size() == 9) stop.request_stop();
                            return std::vector<sample::MetricValue>{Sample(name)};
                          }};
  };
  FuncsAndInterval top{{noting("top", milliseconds(200))}, 2, "top", false, true};
  top.runs_last = true;
  Scheduler scheduler(
      clock, counters, [] { return ConfigWith("10.0.0.1"); }, queue.Sink());
  // top first in the table, as in the agent's.
  scheduler.RunQuickGroups(stop.get_token(),
                           {top, FuncsAndInterval{{noting("proc")}, 2, "proc", false, true},
                            FuncsAndInterval{{noting("agent")}, 3, "agent", false, true}});
  EXPECT_THAT(ticks, ElementsAre(Tick{"proc", 2}, Tick{"top", 2}, Tick{"agent", 3}, Tick{"proc", 4},
                                 Tick{"top", 4}, Tick{"proc", 6}, Tick{"agent", 6}, Tick{"top", 6},
                                 Tick{"proc", 8}));
  // One put per wake-up: at 2, 3, 4 and 6 (the pass at 8 was cut short by the stop).
  std::lock_guard lock(queue.mu);
  EXPECT_EQ(queue.calls, 4);
}

TEST(SchedulerTest, NoListAndEmptyListAreLoggedAndTheOthersStillRun) {
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  GroupRun run;
  run.Run(10,
          {{"Broken", []() -> CollectorResult { return std::nullopt; }},
           {"Quiet", []() -> CollectorResult { return std::vector<sample::MetricValue>{}; }},
           Returns("Working", {"m"})},
          1);
  EXPECT_EQ(run.queue.Get().size(), 1u);
  EXPECT_TRUE(log.WaitFor(mark, "[cron][collect] items is nil, func name: Broken"));
  EXPECT_TRUE(log.WaitFor(mark, "[cron][collect] items length is 0, func name: Quiet"));
  const std::string text = log.Since(mark);
  EXPECT_TRUE(
      support::HasLogLine(text, "ERROR", "[cron][collect] items is nil, func name: Broken"));
  EXPECT_TRUE(
      support::HasLogLine(text, "INFO", "[cron][collect] items length is 0, func name: Quiet"));
}

// The per-collection line on standard error follows log.stderr_samples at every tick, and the
// samples are queued either way.
TEST(SchedulerTest, SampleLineOnStandardErrorFollowsTheSwitch) {
  auto with_samples_line = [](bool on) {
    auto cfg = std::make_shared<core::GlobalConfig>(*ConfigWith("10.1.2.3"));
    cfg->log.stderr_samples = on;
    return std::shared_ptr<const core::GlobalConfig>(cfg);
  };
  struct Case {
    bool first, second;  // the switch at the first and at the second tick
    int lines;
  };
  const Case cases[] = {{true, true, 2}, {false, false, 0}, {false, true, 1}, {true, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.second);
    GroupRun run;
    run.config = with_samples_line(c.first);
    testing::internal::CaptureStderr();
    // The switch is read as a tick begins, so a change in the first tick reaches the second.
    run.Run(10, {Returns("Working", {"sys.host.x"})}, 2, [&](int tick) {
      if (tick == 0) run.config = with_samples_line(c.second);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.queue.Get().size(), 2u);
    size_t lines = 0;
    for (size_t at = err.find("采集指标打印"); at != std::string::npos;
         at = err.find("采集指标打印", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(c.lines)) << err;
    if (c.lines > 0) {
      EXPECT_NE(err.find(R"([INFO]采集指标打印 [Metric: "sys.host.x")"), std::string::npos) << err;
    }
  }
}

TEST(SchedulerTest, CountersFollowTheTicks) {
  GroupRun run;
  run.Run(10, {Returns("Three", {"a", "b", "c"})}, 2, [&](int tick) {
    run.clock.Advance(milliseconds(tick == 0 ? 1500 : 700));  // time spent collecting
  });
  EXPECT_EQ(run.counters.built_in_process_num.load(), 6);
  EXPECT_EQ(run.counters.built_in_current_latency.load(), 700);
  EXPECT_EQ(run.counters.built_in_max_latency.load(), 1500);
  // Second tick taken at 20 s, finished 0.7 s later, on a wall clock 0.5 s past a second.
  EXPECT_EQ(run.counters.last_upload_time.load(), support::FakeClock::kWallStart + 21);

  // A tick without samples leaves the last upload time alone.
  GroupRun quiet;
  quiet.counters.last_upload_time = 42;
  quiet.Run(10, {}, 1);
  EXPECT_EQ(quiet.counters.last_upload_time.load(), 42);
  EXPECT_EQ(quiet.counters.built_in_process_num.load(), 0);
}

// ---- Collect and its tasks ----

TEST(CollectTest, TransferDisabledStartsNothing) {
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  Recorder queue;
  SchedulerCounters counters;
  support::FakeClock clock(/*auto_advance=*/true);
  Scheduler scheduler(
      clock, counters, [] { return ConfigWith("10.0.0.1", /*enabled=*/false); }, queue.Sink());
  scheduler.Collect({FuncsAndInterval{{Returns("M", {"m"})}, 1}});
  EXPECT_EQ(clock.Elapsed(), 1);  // the start pause
  EXPECT_TRUE(log.WaitFor(mark, "[cron][Collect] transfer is disable"));
  EXPECT_TRUE(support::HasLogLine(log.Since(mark), "WARN", "[cron][Collect] transfer is disable"));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_THAT(queue.Get(), IsEmpty());
  EXPECT_EQ(clock.Elapsed(), 1);  // no group task waits
}

TEST(CollectTest, GroupsRunInTheirOwnTasksAndStopWhileTheQueueIsFull) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> got;  // guarded by mu
  // Takes two samples of each metric; then the queue stays full until the stop.
  auto full_after_two = [&](std::vector<sample::MetricValue>& tick, std::stop_token stop) {
    std::unique_lock lock(mu);
    for (const sample::MetricValue& mv : tick) {
      if (!cv.wait(lock, stop, [&] { return std::ranges::count(got, mv.metric) < 2; })) {
        return false;
      }
      got.push_back(mv.metric);
      cv.notify_all();
    }
    tick.clear();
    return true;
  };
  SchedulerCounters counters;
  support::FakeClock clock(/*auto_advance=*/true);
  // Each collector notes the name of the thread it runs on.
  std::mutex names_mu;
  std::set<std::string> thread_names;  // guarded by names_mu
  auto named = [&](NamedCollector c) {
    return NamedCollector{c.name, [&, fn = c.fn]() {
                            char buf[16] = {};
                            pthread_getname_np(pthread_self(), buf, sizeof buf);
                            {
                              std::lock_guard lock(names_mu);
                              thread_names.insert(buf);
                            }
                            return fn();
                          }};
  };
  auto scheduler = std::make_unique<Scheduler>(
      clock, counters, [] { return ConfigWith("10.0.0.1"); }, full_after_two);
  scheduler->Collect(
      {FuncsAndInterval{{}, 1, "none"},  // no collectors yet: no task
       FuncsAndInterval{{named(Returns("A", {"a"}))}, 2, "a"},
       FuncsAndInterval{{named(Returns("B", {"b"}))}, 3, "b"},
       FuncsAndInterval{{named(Returns("Q", {"q"}))}, 2, "q", true},
       FuncsAndInterval{{named(Returns("R", {"r"}))}, 3, "r", true},
       FuncsAndInterval{{named(Returns("P", {"p"}))}, 2, "p", false, true},
       FuncsAndInterval{{named(Returns("G", {"g"}))}, 2, "g", false, false, false, true}});
  {
    std::unique_lock lock(mu);
    // Every group fills its two places. The quick groups share a task, so once q's third put
    // waits on the full queue, r's ticks due after it wait too (how many of r's got in before
    // depends on how the clock, moved by every sleeper, wakes the shared task).
    auto n = [&](const char* m) { return std::ranges::count(got, m); };
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] {
      return n("a") == 2 && n("b") == 2 && n("q") == 2 && n("r") >= 1 && n("p") == 2 && n("g") == 2;
    }));
  }
  {
    std::lock_guard lock(names_mu);
    EXPECT_THAT(thread_names, ElementsAre("grp-a", "grp-b", "grp-df", "grp-procs", "grp-quick"));
  }
  EXPECT_GE(counters.built_in_process_num.load(), 11);
  scheduler.reset();  // stops and joins both groups, blocked in the sink or not
}

// The df and filled groups share grp-df, each on its own ticker. A spool walk that hangs is given
// up after its bound, logged as du's time-out was, and reported as 0 (as the failed du was);
// while it stays hung, the later ticks of both groups run without waiting on it.
TEST(CollectTest, AHungSpoolWalkIsGivenUpAndTheDfGroupStillTicks) {
  const host::HostFs host = support::FixtureHost();
  support::FakeClock clock(/*auto_advance=*/true);
  metrics::Registry registry;
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->transfer.interval = 10;
  cfg->log.stderr_samples = false;
  cfg->resend.datadir = "/spool/it's";
  cfg->collector = support::FixtureCollectorConfig();
  HostCollectors collectors(
      host, registry, [cfg] { return cfg; }, clock, support::FixtureStatfs());
  core::WatchLists watch;
  ProcessCpuTable cpu;
  ProcessCollectors procs(host, registry, clock, watch, cpu);
  // The walk hangs until released (or, where nothing bounds it, gives up after 30 s).
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto walks = std::make_shared<std::atomic<int>>(0);
  AgentCollectors agent(
      procs, cpu, [cfg] { return cfg; },
      AgentProbes{.spool_bytes =
                      [released, walks](const std::string&) {
                        walks->fetch_add(1);
                        released.wait_for(seconds(30));
                        return uint64_t{5} << 20;
                      },
                  .guard = &collectors.statfs_guard()});
  std::vector<FuncsAndInterval> groups;
  for (FuncsAndInterval& g : BuildMappers(*cfg, collectors, MoreCollectors{.agent = &agent})) {
    if (g.name == "df" || g.name == "filled") groups.push_back(std::move(g));
  }
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].guarded && groups[1].guarded);

  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  const std::string timed_out =
      "[sys][getCmdOutBytes] exec cmd:du -b '/spool/it'\\''s' | awk '{print "
      "int($1/1024/1024)}' timeout, killed";
  // Per put: the df samples and the volume queued in it.
  std::vector<std::pair<size_t, std::vector<double>>> puts;
  SchedulerCounters counters;
  Scheduler scheduler(
      clock, counters, [cfg] { return cfg; },
      [&](std::vector<sample::MetricValue>& tick, std::stop_token) {
        auto& [df, volume] = puts.emplace_back();
        for (const auto& mv : tick) {
          if (mv.metric.starts_with("sys.host.disk.df.")) ++df;
          if (mv.metric == "sys.host.filled.data.volume") volume.push_back(mv.value);
        }
        tick.clear();
        if (puts.size() == 2) {
          release->set_value();
          EXPECT_TRUE(collectors.statfs_guard().WaitStuck(seconds(10)));
        }
        return puts.size() < 3;
      });
  scheduler.RunQuickGroups(std::stop_token(), groups);

  ASSERT_EQ(puts.size(), 3u);
  for (const auto& [df, volume] : puts) EXPECT_GT(df, 0u);
  EXPECT_THAT(puts[0].second, ElementsAre(0));  // given up: 0, as the failed du gave
  EXPECT_THAT(puts[1].second, ElementsAre(0));  // still hung: not walked again
  EXPECT_THAT(puts[2].second, ElementsAre(5));  // answered again once it returned
  EXPECT_EQ(walks->load(), 2);
  ASSERT_TRUE(log.WaitFor(mark, timed_out));
  EXPECT_TRUE(WaitFor([&] { return support::Occurrences(log.Since(mark), timed_out) == 2; }));
}

// ---- the per-tick line ----

// The message's own single-line text form, for comparison.
std::string ProtoText(const sample::MetricValue& mv) {
  telvar3::TransferRequest::MetricValue msg;
  sample::ToProto(mv, &msg);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(msg, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

TEST(SamplesTextTest, MatchesTheMessageTextForm) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<sample::MetricValue> samples = {
      sample::NewMetricValue("sys.host.cpu.idle", "gauge", {"cpu=cpu0"}, 97.5),
      sample::NewMetricValue("sys.host.cpu.softirq.higher50", "gauge", {}, 0),
      {.metric = "m",
       .endpoint = "10.0.0.1",
       .value = 0.1 + 0.2,
       .timestamp = 1700000000,
       .metric_type = "gauge",
       .frequency = 60},
      {.metric = "odd \"text\" 'a\\b'\n\t\r\x01\x7f 中文", .value = -2.5},
      {.metric = "big", .value = 1e21},
      {.metric = "fraction", .value = 1234567.125},
      {.metric = "sixteen digits", .value = 0.1 + 0.7},
      {.metric = "tiny", .value = 5e-324},
      {.metric = "inf", .value = inf},
      {.metric = "-inf", .value = -inf},
      {.metric = "nan", .value = std::nan("")},
      {},
  };
  std::string want = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i].metric);
    EXPECT_EQ(SamplesText({&samples[i], 1}), "[" + ProtoText(samples[i]) + "]");
    if (i > 0) want += ' ';
    want += ProtoText(samples[i]);
  }
  EXPECT_EQ(SamplesText(samples), want + "]");
  EXPECT_EQ(SamplesText({}), "[]");
}

TEST(SamplesTextTest, PrintsAtMostTheBoundAndCountsTheRest) {
  const std::vector<sample::MetricValue> samples(kMaxPrintedSamples + 5,
                                                 sample::MetricValue{.metric = "m"});
  const std::string one = ProtoText(samples[0]);
  std::string want = "[";
  for (size_t i = 0; i < kMaxPrintedSamples; ++i) want += (i > 0 ? " " : "") + one;
  EXPECT_EQ(SamplesText({samples.data(), kMaxPrintedSamples}), want + "]");
  EXPECT_EQ(SamplesText(samples), want + " ... 5 more]");
}

// ---- background samplers ----

// A configuration that the samplers read and write, as the agent's is.
struct ConfigBox {
  std::mutex mu;  // guards cfg
  std::shared_ptr<const core::GlobalConfig> cfg;

  ConfigSource Source() {
    return [this] {
      std::lock_guard lock(mu);
      return cfg;
    };
  }
  ConfigUpdate Update() {
    return [this](const std::function<void(core::GlobalConfig&)>& edit) {
      std::lock_guard lock(mu);
      auto next = std::make_shared<core::GlobalConfig>(*cfg);
      edit(*next);
      cfg = next;
    };
  }
  core::GlobalConfig Get() {
    std::lock_guard lock(mu);
    return *cfg;
  }
};

TEST(SamplersTest, StoreFallbacksAndRunTheirStepsOnTheClockUntilStopped) {
  struct Case {
    int64_t net, agent, transfer;
    int64_t want_net, want_agent, want_transfer;
  };
  for (const Case& c : {Case{0, 0, -1, 60, 10, 60}, Case{5, 7, 1, 5, 7, 1}}) {
    SCOPED_TRACE(c.net);
    ConfigBox box;
    auto cfg = std::make_shared<core::GlobalConfig>();
    cfg->interval.net = c.net;
    cfg->interval.agent = c.agent;
    cfg->transfer.interval = c.transfer;
    box.cfg = cfg;
    support::FakeClock clock;
    std::mutex mu;
    std::vector<std::string> steps;  // guarded by mu
    auto step = [&](std::string name) {
      return [&, name](auto...) {
        std::lock_guard lock(mu);
        steps.push_back(name);
      };
    };
    auto count = [&](const std::string& name) {
      std::lock_guard lock(mu);
      return std::ranges::count(steps, name);
    };
    Samplers samplers(SamplerSteps{.cpu = step("cpu"), .disk = step("disk"), .net = step("net")},
                      clock, box.Source(), box.Update());
    samplers.Start();
    // Every sampler takes its first pass at once; then their one task waits on the clock.
    ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 1; }));
    EXPECT_THAT(ThreadNames(), Contains("samplers"));
    const core::GlobalConfig after = box.Get();
    EXPECT_EQ(after.interval.net, c.want_net);
    EXPECT_EQ(after.interval.agent, c.want_agent);
    EXPECT_EQ(after.transfer.interval, c.want_transfer);

    // Ten seconds, one at a time, each advance after every task due has gone
    // back to sleep.
    for (int second = 1; second <= 10; ++second) {
      clock.Advance(seconds(1));
      ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 1 && count("cpu") == second + 1; }));
    }
    const int64_t want_net = 1 + 10 / c.want_net;
    samplers.Stop();
    EXPECT_EQ(count("cpu"), 11);
    EXPECT_EQ(count("disk"), 11);
    EXPECT_EQ(count("net"), want_net);
    // The one-second loop: the CPU step, then the disk step.
    std::vector<std::string> loop;
    for (const std::string& s : steps) {
      if (s != "net") loop.push_back(s);
    }
    for (size_t i = 0; i < loop.size(); ++i) EXPECT_EQ(loop[i], i % 2 == 0 ? "cpu" : "disk") << i;
  }
}

// The process samplers share the one-second loop's task: each takes its second reading one
// second after its first, on the loop's timer, and its period counts from that second reading;
// neither they nor the one-second loop delay one another.
TEST(SamplersTest, ProcessSamplersTakeTheirSecondReadingOnTheLoopsTimer) {
  ConfigBox box;
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->interval.net = 100;      // out of the way
  cfg->interval.agent = 0;      // falls back to 10
  cfg->transfer.interval = 30;  // the watched-process sampler waits half of it
  box.cfg = cfg;
  support::FakeClock clock;
  using Event = std::pair<std::string, double>;  // what ran, at which second
  std::mutex mu;
  std::vector<Event> events;  // guarded by mu
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    events.emplace_back(std::move(what), clock.Elapsed());
  };
  auto two_readings = [&](std::string name, int* calls) -> TwoReadingStep {
    return [&, name, calls](std::stop_token) -> std::optional<SecondReading> {
      // The watched-process sampler's first step finds nothing to measure: no second reading.
      if (++*calls == 1 && name == "proc") {
        note("proc none");
        return std::nullopt;
      }
      note(name + " first");
      return SecondReading{clock.SteadyNow() + seconds(1), [&, name] { note(name + " second"); }};
    };
  };
  int agent_calls = 0, proc_calls = 0;
  Samplers samplers(SamplerSteps{.cpu = [&] { note("cpu"); },
                                 .agent = two_readings("agent", &agent_calls),
                                 .proc = two_readings("proc", &proc_calls)},
                    clock, box.Source(), box.Update());
  samplers.Start();
  auto cpu_count = [&] {
    std::lock_guard lock(mu);
    return std::ranges::count(events, Event{"cpu", clock.Elapsed()});
  };
  ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 1 && cpu_count() == 1; }));
  EXPECT_THAT(ThreadNames(), Contains("samplers"));
  for (const char* gone : {"smp-agent", "smp-proc"}) {
    EXPECT_THAT(ThreadNames(), ::testing::Not(Contains(gone)));
  }
  for (int second = 1; second <= 32; ++second) {
    clock.Advance(seconds(1));
    ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 1 && cpu_count() == 1; })) << second;
  }
  samplers.Stop();
  EXPECT_EQ(box.Get().interval.agent, 10);
  std::vector<Event> process;
  {
    std::lock_guard lock(mu);
    std::vector<double> cpu;
    for (const Event& e : events) {
      if (e.first == "cpu") {
        cpu.push_back(e.second);
      } else {
        process.push_back(e);
      }
    }
    // The one-second step at every second, none skipped or late.
    ASSERT_EQ(cpu.size(), 33u);
    for (size_t i = 0; i < cpu.size(); ++i) EXPECT_EQ(cpu[i], static_cast<double>(i));
    // Each second's step before any reading due at that second: no sampler waited in the loop.
    for (size_t i = 0; i < events.size(); ++i) {
      const auto step = std::ranges::find(events, Event{"cpu", events[i].second});
      EXPECT_LE(step - events.begin(), static_cast<std::ptrdiff_t>(i)) << events[i].first;
    }
  }
  // agent: readings at 0 and 1, then 10 s after each second reading; proc: nothing to measure
  // at 0, 15 s later its readings at 15 and 16, then again 15 s after the second.
  EXPECT_THAT(
      process,
      ElementsAre(Event{"agent first", 0}, Event{"proc none", 0}, Event{"agent second", 1},
                  Event{"agent first", 11}, Event{"agent second", 12}, Event{"proc first", 15},
                  Event{"proc second", 16}, Event{"agent first", 22}, Event{"agent second", 23},
                  Event{"proc first", 31}, Event{"proc second", 32}));
}

// The files the one-second loop and the interface sampler read: the fixture /proc/stat, one
// disk (sda) and one interface (eth0), with counters that stay as they are.
void WriteSamplerFiles(const support::TempHost& host) {
  auto stat = core::ToString(support::FixturePath("host/proc/stat"));
  ASSERT_TRUE(stat) << stat.error().text;
  host.Write("proc/stat", *stat);
  host.Write("proc/diskstats", "   8       0 sda 10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  host.Write("proc/net/dev", "h1\nh2\n  eth0: 100 10 0 0 0 0 0 0 100 10 0 0 0 0 0 0\n");
}

// /proc/stat and /proc/diskstats whose counters grow with the second they are read at, each
// field at its own pace, so that a pair of readings a second apart gives shares and rates that
// tell it from any other pair.
void WriteCountersAt(const support::TempHost& host, int64_t k) {
  std::string stat;
  for (const std::string cpu : {"cpu ", "cpu0", "cpu1"}) {
    const int64_t m = cpu == "cpu0" ? 1 : cpu == "cpu1" ? 2 : 3;
    stat += fmt::format("{} {} 0 {} {} {} 0 {} 0 0 0\n", cpu, 100 + m * k * k, 50 + 3 * k,
                        1000 + 7 * m * k, 10 + k, 5 + m * k);
  }
  stat += "intr 1\nctxt 1\nbtime 1700000000\nprocesses 1\nprocs_running 1\nprocs_blocked 0\n";
  stat += fmt::format("softirq {0} 0 {0} 0 0 0 0 0 {0} 0 {0}\n", 100 + 11 * k);
  host.Write("proc/stat", stat);
  host.Write("proc/diskstats",
             fmt::format("   8       0 sda {} 0 {} {} {} 0 {} {} 0 {} {} 0 0 0 0 0 0\n", 10 + k * k,
                         80 + 8 * k * k, 5 + k, 20 + 3 * k, 160 + 24 * k, 9 + 2 * k, 7 + k * k,
                         30 + 5 * k));
}

// What the samples say, without the tick's stamps.
std::vector<std::string> SampleTexts(const std::vector<sample::MetricValue>& samples) {
  std::vector<std::string> out;
  for (const sample::MetricValue& mv : samples) {
    out.push_back(fmt::format("{} {} {}", mv.metric, mv.tags, mv.value));
  }
  return out;
}

// The groups read around their ticks only where that saves readings (above 2 s) and only when
// they run at all (transfer.enabled); otherwise the one-second sampler keeps its steps.
TEST(BuildMappersTest, OnlyGroupsAboveTwoSecondsThatRunReadAroundTheirTicks) {
  struct Case {
    bool around, enabled;
    int64_t interval;
    bool want;
  };
  for (const Case& c :
       {Case{true, true, 10, true}, Case{true, true, 3, true}, Case{true, true, 0, true},
        Case{true, true, 2, false}, Case{true, true, 1, false}, Case{false, true, 10, false},
        Case{true, false, 10, false}}) {
    SCOPED_TRACE(testing::Message() << c.around << c.enabled << c.interval);
    core::GlobalConfig cfg;
    cfg.interval.sampler_around_ticks = c.around;
    cfg.transfer.enabled = c.enabled;
    cfg.interval.cpu = cfg.interval.diskio = c.interval;
    EXPECT_EQ(ReadsAroundTicks(cfg, c.interval), c.want);
    FixtureCollectors fixture;
    for (const FuncsAndInterval& g : BuildMappers(cfg, fixture.collectors)) {
      const bool reads = g.name == "cpu" || g.name == "diskio";
      EXPECT_EQ(static_cast<bool>(g.lead), reads && c.want) << g.name;
    }
  }
}

// With interval.sampler_around_ticks the CPU and disk-I/O groups of interval 10 read /proc one
// second before each tick and at the tick, before their collectors, and nothing in between; their
// samples are those that the one-second sampler's last two readings give.
TEST(SchedulerTest, AroundTicksTheCpuAndDiskGroupsReadAtDueLessOneAndDueWithTheSameSamples) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->transfer.enabled = true;
  cfg->interval.cpu = cfg->interval.diskio = 10;
  cfg->collector.disk_device_whitelist = {"^sd"};
  cfg->log.stderr_samples = false;
  constexpr int kTicks = 3;

  // Every second: the sampler's readings, and the collectors at seconds 10, 20 and 30.
  std::vector<std::string> every_second;
  {
    support::TempHost host;
    support::FakeClock clock;
    metrics::Registry registry;
    ConfigBox box;
    box.cfg = cfg;
    HostCollectors collectors(host.fs(), registry, box.Source(), clock);
    SamplerSteps steps = Samplers::StepsOf(collectors);
    std::atomic<int> passes{0};
    steps.cpu = [&, cpu = steps.cpu] {
      WriteCountersAt(host, static_cast<int64_t>(clock.Elapsed()));
      cpu();
      ++passes;
    };
    Samplers samplers(std::move(steps), clock, box.Source(), box.Update());
    samplers.Start();
    for (int second = 1; second <= 10 * kTicks; ++second) {
      ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 1 && passes == second; }));
      clock.Advance(seconds(1));
      if (second % 10 != 0) continue;
      ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 1 && passes == second + 1; }));
      for (const auto& got :
           {collectors.IOStatsMetrics(), CollectorResult(collectors.CpuMetrics())}) {
        ASSERT_TRUE(got.has_value() && !got->empty());
        for (const std::string& t : SampleTexts(*got)) every_second.push_back(t);
      }
    }
  }

  for (const bool around : {true, false}) {
    SCOPED_TRACE(around);
    auto on = std::make_shared<core::GlobalConfig>(*cfg);
    on->interval.sampler_around_ticks = around;
    support::TempHost host;
    support::FakeClock clock = GroupClock();
    metrics::Registry registry;
    HostCollectors collectors(
        host.fs(), registry, [on] { return on; }, clock);
    std::vector<FuncsAndInterval> groups;
    std::vector<std::pair<std::string, double>> reads;  // only the loop's thread writes
    for (FuncsAndInterval& g : BuildMappers(*on, collectors)) {
      if (g.name != "cpu" && g.name != "diskio") continue;
      EXPECT_EQ(static_cast<bool>(g.lead), around) << g.name;
      if (!g.lead) continue;
      g.lead = [&, name = g.name, lead = g.lead](core::SteadyTime due) {
        EXPECT_EQ(due, clock.SteadyNow());
        WriteCountersAt(host, static_cast<int64_t>(clock.Elapsed()));
        lead(due);
        reads.emplace_back(name, clock.Elapsed());
      };
      groups.push_back(std::move(g));
    }
    if (!around) {
      // Off: no group reads; the one-second sampler does (above).
      EXPECT_TRUE(reads.empty());
      continue;
    }
    Recorder queue;
    SchedulerCounters counters;
    std::stop_source stop;
    Scheduler scheduler(
        clock, counters, [on] { return on; },
        [&](std::vector<sample::MetricValue>& tick, std::stop_token) {
          std::vector<sample::MetricValue> got = std::move(tick);
          tick.clear();
          std::lock_guard lock(queue.mu);
          for (auto& mv : got) queue.samples.push_back(std::move(mv));
          if (++queue.calls == kTicks) stop.request_stop();
          return true;
        });
    scheduler.RunQuickGroups(stop.get_token(), groups);
    using Read = std::pair<std::string, double>;
    EXPECT_THAT(reads, ElementsAre(Read{"diskio", 9}, Read{"cpu", 9}, Read{"diskio", 10},
                                   Read{"cpu", 10}, Read{"diskio", 19}, Read{"cpu", 19},
                                   Read{"diskio", 20}, Read{"cpu", 20}, Read{"diskio", 29},
                                   Read{"cpu", 29}, Read{"diskio", 30}, Read{"cpu", 30}));
    EXPECT_EQ(SampleTexts(queue.Get()), every_second);
  }
}

// A reading the loop comes to late (the send queue held it) is left out: the tick compares with
// the reading of the tick before instead of one whose stamp says a second it was not taken in.
TEST(SchedulerTest, AroundTicksAReadingTakenLateIsLeftOut) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->transfer.enabled = true;
  cfg->interval.cpu = cfg->interval.diskio = 10;
  cfg->interval.sampler_around_ticks = true;
  cfg->collector.disk_device_whitelist = {"^sd"};
  cfg->log.stderr_samples = false;
  support::TempHost host;
  support::FakeClock clock = GroupClock();
  metrics::Registry registry;
  HostCollectors collectors(
      host.fs(), registry, [cfg] { return cfg; }, clock);
  std::vector<FuncsAndInterval> groups;
  std::vector<std::pair<std::string, double>> reads;  // only the loop's thread writes
  for (FuncsAndInterval& g : BuildMappers(*cfg, collectors)) {
    if (g.name != "cpu" && g.name != "diskio") continue;
    g.lead = [&, name = g.name, lead = g.lead](core::SteadyTime due) {
      WriteCountersAt(host, static_cast<int64_t>(clock.Elapsed()));
      lead(due);
      reads.emplace_back(name, clock.Elapsed());
    };
    groups.push_back(std::move(g));
  }
  Recorder queue;
  SchedulerCounters counters;
  std::stop_source stop;
  Scheduler scheduler(
      clock, counters, [cfg] { return cfg; },
      [&](std::vector<sample::MetricValue>& tick, std::stop_token) {
        std::vector<sample::MetricValue> got = std::move(tick);
        tick.clear();
        std::lock_guard lock(queue.mu);
        for (auto& mv : got) queue.samples.push_back(std::move(mv));
        // The first tick's put waits until 300 ms past the next lead's due time.
        if (++queue.calls == 1) clock.Advance(milliseconds(9300));
        if (queue.calls == 3) stop.request_stop();
        return true;
      });
  scheduler.RunQuickGroups(stop.get_token(), groups);
  using Read = std::pair<std::string, double>;
  EXPECT_THAT(reads,
              ElementsAre(Read{"diskio", 9}, Read{"cpu", 9}, Read{"diskio", 10}, Read{"cpu", 10},
                          Read{"diskio", 20}, Read{"cpu", 20}, Read{"diskio", 29}, Read{"cpu", 29},
                          Read{"diskio", 30}, Read{"cpu", 30}));
  // Each tick reports; the one at 20 over the window from the tick at 10.
  const std::vector<sample::MetricValue> samples = queue.Get();
  EXPECT_EQ(
      std::count_if(samples.begin(), samples.end(),
                    [](const auto& mv) { return mv.metric == "sys.host.disk.io.read.bytes"; }),
      3);
}

// Without the CPU and disk steps the one-second loop does not run: the thread wakes only for
// the interface sampler.
TEST(SamplersTest, WithoutTheCpuAndDiskStepsTheThreadWakesOnlyForItsOtherSamplers) {
  ConfigBox box;
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->interval.net = 10;
  cfg->interval.agent = 10;
  cfg->transfer.interval = 20;
  box.cfg = cfg;
  support::FakeClock clock;
  std::atomic<int> nets{0};
  Samplers samplers(SamplerSteps{.net = [&](core::SteadyTime) { ++nets; }}, clock, box.Source(),
                    box.Update());
  samplers.Start();
  for (int second = 1; second <= 20; ++second) {
    ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 1; }));
    clock.Advance(seconds(1));
  }
  ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 1 && nets == 3; }));
  samplers.Stop();
  // The first wait, then one after each interface pass at 10 and 20 (the process samplers'
  // fallbacks keep their periods in the same wake-ups).
  EXPECT_LE(clock.Sleeps(), 4);
}

TEST(SamplersTest, StepsOfTheCollectorsFillTheirHistories) {
  support::TempHost host;
  WriteSamplerFiles(host);
  support::FakeClock clock;
  clock.Advance(seconds(100));
  metrics::Registry registry;
  ConfigBox box;
  box.cfg = std::make_shared<core::GlobalConfig>();
  HostCollectors collectors(host.fs(), registry, box.Source(), clock);
  Samplers samplers(Samplers::StepsOf(collectors), clock, box.Source(), box.Update());
  samplers.Start();
  ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 1; }));
  clock.Advance(seconds(1));
  ASSERT_TRUE(WaitFor([&] { return collectors.cpu_history().Prepared(); }));
  samplers.Stop();
  EXPECT_TRUE(collectors.disk_history().Stats().contains("sda"));
  EXPECT_TRUE(collectors.net_history().Stats().contains("eth0"));
}

// On the real clock the reads of the one-second loop come a little after their due times, by
// amounts that differ from pass to pass: every collection of a steady host still has its disks
// and interfaces.
TEST(SamplersTest, EveryCollectionOnTheRealClockHasDisksAndInterfaces) {
  support::TempHost host;
  WriteSamplerFiles(host);
  core::RealClock clock;
  metrics::Registry registry;
  ConfigBox box;
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->interval.net = 1;
  cfg->collector.ifaceprefix = {"eth"};
  cfg->collector.disk_device_whitelist = {"^sd"};
  box.cfg = cfg;
  HostCollectors collectors(host.fs(), registry, box.Source(), clock);
  Samplers samplers(Samplers::StepsOf(collectors), clock, box.Source(), box.Update());
  samplers.Start();
  ASSERT_TRUE(WaitFor([&] {
    return collectors.disk_history().Delta("sda", TS) != 0 &&
           collectors.net_history().Delta("eth0", NetTS) != 0;
  }));
  // Collections between the passes, as a group ticking on its own grid would see them.
  core::SteadyTime next = clock.SteadyNow() + std::chrono::milliseconds(500);
  for (int tick = 0; tick < 10; ++tick, next += seconds(1)) {
    std::this_thread::sleep_until(next);
    EXPECT_TRUE(collectors.IOStatsMetrics().has_value()) << "tick " << tick;
    EXPECT_TRUE(collectors.NetMetrics().has_value()) << "tick " << tick;
  }
  samplers.Stop();
}

}  // namespace
}  // namespace collect
