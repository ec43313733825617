#include "collect/scheduler.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/log_capture.h"

namespace collect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using discovery_test::LogCapture;

// Points the agent log at a temp directory before any test writes a line.
class LogEnvironment : public testing::Environment {
 public:
  void SetUp() override { LogCapture::Get(); }
};
testing::Environment* const kLogEnvironment =
    testing::AddGlobalTestEnvironment(new LogEnvironment());
using SteadyTime = std::chrono::steady_clock::time_point;

// Simulated time: a wait returns at once with the clock moved to its end, so
// a group runs tick after tick without real waiting. Thread-safe.
class FakeClock final : public SchedClock {
 public:
  static constexpr int64_t kWallStart = 1700000000;

  SteadyTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point WallNow() override {
    std::lock_guard lock(mu_);
    // Half a second past a whole second, so that stamps must round down.
    return std::chrono::system_clock::time_point(seconds(kWallStart) + milliseconds(500)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - SteadyTime());
  }
  bool SleepUntil(std::stop_token stop, SteadyTime t) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (t > now_) now_ = t;
    return true;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }
  // Seconds since the clock began.
  double Elapsed() {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(now_ - SteadyTime()).count();
  }

 private:
  std::mutex mu_;  // guards now_
  SteadyTime now_{};
};

sample::MetricValue Sample(std::string metric) { return sample::NewMetricValue(metric, "gauge", {"k=v"}, 1.25); }

std::shared_ptr<const core::GlobalConfig> ConfigWith(std::string ip, bool enabled = true) {
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->ip = std::move(ip);
  cfg->transfer.enabled = enabled;
  return cfg;
}

// Records what a group queues; thread-safe.
struct Recorder {
  std::mutex mu;  // guards samples
  std::vector<sample::MetricValue> samples;

  SampleSink Sink() {
    return [this](sample::MetricValue mv, std::stop_token) {
      std::lock_guard lock(mu);
      samples.push_back(std::move(mv));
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
  FakeClock clock;
  Recorder queue;
  SchedulerCounters counters;
  std::shared_ptr<const core::GlobalConfig> config = ConfigWith("10.1.2.3");
  int64_t delay = 0;
  std::vector<int64_t> rand_asked;
  std::vector<double> tick_times;  // clock seconds at each tick

  SchedulerOptions Options() {
    return SchedulerOptions{
        .sink = queue.Sink(),
        .config = [this] { return config; },
        .clock = &clock,
        .rand =
            [this](int64_t n) {
              rand_asked.push_back(n);
              return delay;
            },
        .counters = &counters,
    };
  }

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
    Scheduler scheduler(Options());
    scheduler.RunGroup(stop.get_token(), FuncsAndInterval{std::move(fs), interval});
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

TEST(BuildMappersTest, FifteenGroupsWithTheirIntervals) {
  core::GlobalConfig cfg;
  cfg.transfer.interval = 29;
  cfg.interval = {.cpu = 7, .net = 11, .mem = 13, .load = 17, .diskio = 19, .agent = 23};
  std::vector<FuncsAndInterval> m = BuildMappers(cfg);
  ASSERT_EQ(m.size(), 15u);
  std::vector<int64_t> intervals;
  for (const auto& g : m) intervals.push_back(g.interval);
  EXPECT_THAT(intervals, ElementsAre(29, 19, 29, 17, 13, 7, 11, 29, 23, 29, 29, 29, 29, 29, 29));
  ASSERT_EQ(m[5].fs.size(), 1u);
  EXPECT_EQ(m[5].fs[0].name, "CpuMetrics");

  cfg.transfer.interval = 0;
  cfg.interval = {.cpu = 0, .net = -5, .mem = 0, .load = 0, .diskio = 0, .agent = 0};
  for (const auto& g : BuildMappers(cfg)) EXPECT_EQ(g.interval, 60);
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
  const int64_t first = FakeClock::kWallStart + 3 + 10;  // delay, then one period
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
  for (int64_t delay : {0, 4}) {
    SCOPED_TRACE(delay);
    GroupRun run;
    run.delay = delay;
    run.Run(5, {}, 3);
    EXPECT_THAT(run.rand_asked, ElementsAre(5));  // a delay of 0 to 4 seconds
    EXPECT_THAT(run.tick_times, ElementsAre(5 + delay, 10 + delay, 15 + delay));
  }
}

TEST(SchedulerTest, SlowTickLeavesOneTickWaitingAndLosesTheRest) {
  GroupRun run;
  // The first tick's work lasts 2.5 periods.
  run.Run(10, {Returns("One", {"x"})}, 4, [&](int tick) {
    if (tick == 0) run.clock.Advance(milliseconds(25000));
  });
  // Tick 20 waited and is taken at 35; tick 30 is lost; 40 comes on time.
  EXPECT_THAT(run.tick_times, ElementsAre(10, 35, 40, 50));
  std::vector<int64_t> stamps;
  for (const auto& mv : run.queue.Get()) stamps.push_back(mv.timestamp - FakeClock::kWallStart);
  EXPECT_THAT(stamps, ElementsAre(10, 35, 40, 50));  // the moment taken, not the scheduled one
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
      discovery_test::HasLogLine(text, "ERROR", "[cron][collect] items is nil, func name: Broken"));
  EXPECT_TRUE(discovery_test::HasLogLine(text, "INFO",
                                         "[cron][collect] items length is 0, func name: Quiet"));
}

TEST(SchedulerTest, CountersFollowTheTicks) {
  GroupRun run;
  run.Run(10, {Returns("Three", {"a", "b", "c"})}, 2, [&](int tick) {
    run.clock.Advance(milliseconds(tick == 0 ? 1500 : 700));  // time spent collecting
  });
  EXPECT_EQ(run.counters.BuiltInProcesNum.load(), 6);
  EXPECT_EQ(run.counters.BuiltInCurrentLatency.load(), 700);
  EXPECT_EQ(run.counters.BuiltInMaxLatency.load(), 1500);
  // Second tick taken at 20 s, finished 0.7 s later, on a wall clock 0.5 s past a second.
  EXPECT_EQ(run.counters.LastUploadTime.load(), FakeClock::kWallStart + 21);

  // A tick without samples leaves the last upload time alone.
  GroupRun quiet;
  quiet.counters.LastUploadTime = 42;
  quiet.Run(10, {}, 1);
  EXPECT_EQ(quiet.counters.LastUploadTime.load(), 42);
  EXPECT_EQ(quiet.counters.BuiltInProcesNum.load(), 0);
}

// ---- Collect and its tasks ----

TEST(CollectTest, TransferDisabledStartsNothing) {
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  Recorder queue;
  SchedulerCounters counters;
  Scheduler scheduler(SchedulerOptions{
      .sink = queue.Sink(),
      .config = [] { return ConfigWith("10.0.0.1", /*enabled=*/false); },
      .rand = [](int64_t) { return int64_t{0}; },
      .second = milliseconds(1),
      .start_pause = milliseconds(1),
      .counters = &counters,
  });
  scheduler.Collect({FuncsAndInterval{{Returns("M", {"m"})}, 1}});
  EXPECT_TRUE(log.WaitFor(mark, "[cron][Collect] transfer is disable"));
  EXPECT_TRUE(
      discovery_test::HasLogLine(log.Since(mark), "WARN", "[cron][Collect] transfer is disable"));
  std::this_thread::sleep_for(milliseconds(50));  // 50 periods of the group
  EXPECT_THAT(queue.Get(), IsEmpty());
}

TEST(CollectTest, GroupsRunInTheirOwnTasksAndStopWhileTheQueueIsFull) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> got;  // guarded by mu
  // Takes two samples of each metric; then the queue stays full until the stop.
  auto full_after_two = [&](sample::MetricValue mv, std::stop_token stop) {
    std::unique_lock lock(mu);
    if (!cv.wait(lock, stop, [&] { return std::ranges::count(got, mv.metric) < 2; })) {
      return false;
    }
    got.push_back(mv.metric);
    cv.notify_all();
    return true;
  };
  SchedulerCounters counters;
  auto scheduler = std::make_unique<Scheduler>(SchedulerOptions{
      .sink = full_after_two,
      .config = [] { return ConfigWith("10.0.0.1"); },
      .second = milliseconds(1),
      .start_pause = milliseconds(1),
      .counters = &counters,
  });
  scheduler->Collect({FuncsAndInterval{{}, 1},  // no collectors yet: no task
                      FuncsAndInterval{{Returns("A", {"a"})}, 2},
                      FuncsAndInterval{{Returns("B", {"b"})}, 3}});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return got.size() == 4; }));
    EXPECT_EQ(std::ranges::count(got, "a"), 2);
    EXPECT_EQ(std::ranges::count(got, "b"), 2);
  }
  scheduler.reset();  // stops and joins both groups, blocked in the sink or not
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

// ---- background samplers ----

// A configuration that the samplers read and write, as the agent's is.
struct ConfigBox {
  std::mutex mu;  // guards cfg
  std::shared_ptr<const core::GlobalConfig> cfg;

  DataHistoryOptions Options(std::function<void()> cpu_step) {
    return DataHistoryOptions{
        .config =
            [this] {
              std::lock_guard lock(mu);
              return cfg;
            },
        .update_config =
            [this](const std::function<void(core::GlobalConfig&)>& edit) {
              std::lock_guard lock(mu);
              auto next = std::make_shared<core::GlobalConfig>(*cfg);
              edit(*next);
              cfg = next;
            },
        .second = milliseconds(1),
        .cpu_step = std::move(cpu_step),
    };
  }
  core::GlobalConfig Get() {
    std::lock_guard lock(mu);
    return *cfg;
  }
};

TEST(InitDataHistoryTest, StoresFallbacksAndRunsTheCpuSamplerUntilStopped) {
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
    std::atomic<int> steps{0};
    std::jthread task(
        [&](std::stop_token stop) { InitDataHistory(stop, box.Options([&] { ++steps; })); });
    for (int i = 0; i < 1000 && steps < 5; ++i) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(20));  // lets each sampler task pass once
    task.request_stop();
    task.join();
    EXPECT_GE(steps.load(), 5);
    const core::GlobalConfig after = box.Get();
    EXPECT_EQ(after.interval.net, c.want_net);
    EXPECT_EQ(after.interval.agent, c.want_agent);
    EXPECT_EQ(after.transfer.interval, c.want_transfer);
  }
}

}  // namespace
}  // namespace collect
