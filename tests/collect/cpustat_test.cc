/*
 * Feeds readings of /proc/stat into a CpuHistory and checks the percentages, samples and gauges
 * that come out. Most tests build their readings from Ticks, which are written out as stat text
 * and go through the real parser, so a change in parsing shows up here too. A share is the growth
 * of one counter divided by the growth of the total between two readings, which is why two updates
 * come before any number is expected. Asking for the samples also sets the gauges and writes the
 * warnings, so log checks take their mark just before that call. The last test runs the same path
 * through HostCollectors on a temporary host tree.
 */
#include "collect/cpustat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collect/host_collectors.h"
#include "core/file.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/samples.h"

namespace collect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using support::LogCapture;
using support::ValueOf;

// The agent log goes to the capture before any test writes a line.
const bool kLogCaptured = LogCapture::FromStart();

const std::string kFixtureProc = support::FixturePath("host/proc");

// Counters of one cpu line, in file order.
struct Ticks {
  // The zero defaults let a test name just the counters it cares about. Designated initializers
  // must follow this declaration order, so moving a field breaks the tests that name it.
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
           guest = 0, guest_nice = 0;
};

// The numbers carry no labels in the text, so their order alone tells the parser which counter is
// which. For cpu0 with user 1000 and idle 5000 the line is "cpu0 1000 0 0 5000 0 0 0 0 0 0".
std::string Line(std::string_view name, const Ticks& t) {
  return core::Sprintf("%s %d %d %d %d %d %d %d %d %d %d\n", name, t.user, t.nice, t.system, t.idle,
                       t.iowait, t.irq, t.softirq, t.steal, t.guest, t.guest_nice);
}

// The totals are left to the parser, as Ticks has none. The map sorts by name, so the aggregate
// "cpu" line comes before "cpu0", as in the real file.
host::ProcStat Reading(const std::map<std::string, Ticks>& cpus) {
  std::string text;
  for (const auto& [name, t] : cpus) text += Line(name, t);
  return host::ParseProcStat(text);
}

// A history and gauges of its own, so tests do not see each other.
struct Fixture {
  // Must stay ahead of the gauges: members are built in declaration order, and the gauges take
  // this registry in their constructor.
  metrics::Registry registry;
  CpuGauges gauges{registry};
  CpuHistory history;

  // Not a plain getter: besides returning the samples it sets the gauges that Render and the gauge
  // checks read.
  std::vector<sample::MetricValue> Metrics() { return history.Metrics(gauges); }
  std::string Render() {
    std::string out;
    registry.Render(out);
    return out;
  }
};

// ---- history and shares ----

TEST(CpuHistoryTest, UsageAndIdleFromTheLastPair) {
  Fixture f;
  f.history.Update(Reading({{"cpu0", {.user = 1000, .idle = 5000}}}));
  f.history.Update(Reading({{"cpu0", {.user = 1050, .idle = 5150}}}));
  // User grew by 50 and idle by 150, so the window is 200 ticks: 50/200 is 25 percent and 150/200
  // is 75.
  EXPECT_DOUBLE_EQ(f.history.Share(CpuShare::kUsage, "cpu0"), 25);
  EXPECT_DOUBLE_EQ(f.history.Share(CpuShare::kIdle, "cpu0"), 75);
  EXPECT_DOUBLE_EQ(f.history.Share(CpuShare::kUser, "cpu0"), 25);
  // Only the two newest readings count.
  f.history.Update(Reading({{"cpu0", {.user = 1150, .idle = 5250}}}));
  // The newest pair grew by 100 user and 100 idle. Measured from the first reading it would be 150
  // of 400, or 37.5.
  EXPECT_DOUBLE_EQ(f.history.Share(CpuShare::kUsage, "cpu0"), 50);
  // An unknown CPU gives NaN rather than 0, so it cannot be taken for an idle one.
  EXPECT_TRUE(std::isnan(f.history.Share(CpuShare::kUsage, "cpu9")));
}

TEST(CpuHistoryTest, EveryShareHasItsOwnCounter) {
  Fixture f;
  // Starting from zero makes the growth of each counter equal to its value in the second reading.
  f.history.Update(Reading({{"cpu", {}}}));
  // 1000 ticks: user 100, nice 20, system 70, idle 600, iowait 50, irq 10,
  // softirq 40, steal 110; guest 30 (inside user, not in Total).
  f.history.Update(Reading({{"cpu",
                             {.user = 100,
                              .nice = 20,
                              .system = 70,
                              .idle = 600,
                              .iowait = 50,
                              .irq = 10,
                              .softirq = 40,
                              .steal = 110,
                              .guest = 30}}}));
  const std::vector<sample::MetricValue> m = f.Metrics();
  // Usage is everything but idle, iowait and steal included: 100 + 20 + 70 + 50 + 10 + 40 + 110 =
  // 400 of 1000 ticks.
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.usage", "cpu=cpu"), 40);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.idle", "cpu=cpu"), 60);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.user", "cpu=cpu"), 10);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.nice", "cpu=cpu"), 2);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.system", "cpu=cpu"), 7);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.iowait", "cpu=cpu"), 5);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.irq", "cpu=cpu"), 1);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.softirq", "cpu=cpu"), 4);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.steal", "cpu=cpu"), 11);
  // Guest is still divided by the full window, 30 of 1000, although its ticks add nothing to that
  // total.
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.guest", "cpu=cpu"), 3);
  // One decimal is kept.
  f.history.Update(Reading({{"cpu",
                             {.user = 201,  // 101 of 303 ticks: a third
                              .nice = 20,
                              .system = 70,
                              .idle = 802,
                              .iowait = 50,
                              .irq = 10,
                              .softirq = 40,
                              .steal = 110,
                              .guest = 30}}}));
  EXPECT_DOUBLE_EQ(ValueOf(f.Metrics(), "sys.host.cpu.user", "cpu=cpu"), 33.3);
}

TEST(CpuHistoryTest, CpuWhoseTotalDidNotMoveKeepsThePairBefore) {
  Fixture f;
  f.history.Update(Reading({{"cpu0", {.user = 0, .idle = 0}}, {"cpu3", {.user = 0, .idle = 0}}}));
  f.history.Update(
      Reading({{"cpu0", {.user = 50, .idle = 150}}, {"cpu3", {.user = 100, .idle = 100}}}));
  // Sets the baseline to be kept: cpu3 grew by 100 user and 100 idle.
  ASSERT_DOUBLE_EQ(f.history.Share(CpuShare::kUsage, "cpu3"), 50);
  // cpu3's counters stand still; cpu0 moves on.
  f.history.Update(
      Reading({{"cpu0", {.user = 150, .idle = 250}}, {"cpu3", {.user = 100, .idle = 100}}}));

  // Without the carried pair cpu3 would have a window of zero ticks and its share would be NaN.
  EXPECT_DOUBLE_EQ(f.history.Share(CpuShare::kUsage, "cpu3"), 50);
  EXPECT_DOUBLE_EQ(f.history.Share(CpuShare::kIdle, "cpu3"), 50);
  EXPECT_DOUBLE_EQ(f.history.Share(CpuShare::kUsage, "cpu0"), 50);
  // The stored pair holds cpu3's previous readings, the others' latest.
  auto [newest, previous] = f.history.Stats();
  ASSERT_TRUE(newest && previous);
  // One stored reading can thus mix moments: cpu3 keeps its pair 200 and 0, while cpu0 has moved
  // on to 400 and 200.
  EXPECT_EQ(newest->cpus.at("cpu3").total, 200u);
  EXPECT_EQ(previous->cpus.at("cpu3").total, 0u);
  EXPECT_EQ(newest->cpus.at("cpu0").total, 400u);
  EXPECT_EQ(previous->cpus.at("cpu0").total, 200u);
  EXPECT_THAT(f.Metrics(),
              testing::Contains(testing::Field(&sample::MetricValue::tags, "cpu=cpu3")));
}

TEST(CpuHistoryTest, IowaitThatFellIsZeroWithOneWarning) {
  Fixture f;
  LogCapture& log = LogCapture::Get();
  f.history.Update(Reading({{"cpu1", {.user = 100, .idle = 1000, .iowait = 60}}}));
  f.history.Update(Reading({{"cpu1", {.user = 200, .idle = 1110, .iowait = 50}}}));
  // Taken after both updates, so the single warning counted below belongs to the Metrics call.
  const size_t mark = log.Mark();
  const std::vector<sample::MetricValue> m = f.Metrics();

  // The counters are unsigned, so a plain 50 - 60 would wrap to a huge number.
  EXPECT_EQ(ValueOf(m, "sys.host.cpu.iowait", "cpu=cpu1"), 0);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.user", "cpu=cpu1"), 50);
  // The window is 1360 - 1160 = 200 ticks, with the fall of 10 already in it. Idle is 110/200 = 55
  // and user 100/200 = 50, so the shares may add up to more than 100 when one is held at zero.
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.idle", "cpu=cpu1"), 55);
  EXPECT_EQ(m.size(), 10u + 4u);  // all ten shares of cpu1, then the four counts
  const std::string text = log.Since(mark);
  EXPECT_EQ(support::Occurrences(text,
                                 "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                                 "procStatHistory[1].Cpu.Iowait"),
            1u);
  // A fallen counter is a real zero and is still sent; the NaN message is for a CPU without a
  // window.
  EXPECT_THAT(text, Not(HasSubstr("Value nan exist")));
}

TEST(CpuHistoryTest, OtherCounterThatFellIsZeroNotHuge) {
  Fixture f;
  LogCapture& log = LogCapture::Get();
  f.history.Update(Reading({{"cpu0", {.user = 100, .idle = 1000, .steal = 30}}}));
  f.history.Update(Reading({{"cpu0", {.user = 200, .idle = 1110, .steal = 20}}}));
  const size_t mark = log.Mark();
  const std::vector<sample::MetricValue> m = f.Metrics();
  // Steal went from 30 to 20 while the total grew by 200. The rule for iowait holds here too, with
  // a warning under this counter's own name.
  EXPECT_EQ(ValueOf(m, "sys.host.cpu.steal", "cpu=cpu0"), 0);
  EXPECT_TRUE(log.WaitFor(mark, "[funcs][cpuSteal] procStatHistory[0].Cpu.Steal is less than"));
}

TEST(CpuHistoryTest, SoftirqThresholdCounts) {
  struct Case {
    const char* name;
    std::map<std::string, uint64_t> softirq_of_100;  // per CPU, out of 100 ticks
    std::vector<double> want;                        // higher50, 70, 85, 90
  };
  // The bounds are inclusive and the counts cumulative: a CPU at 92 is in all four. In the first
  // case, counting the aggregate's 76 would give 3, 2, 1, 1.
  const Case cases[] = {
      {"aggregate line is not counted",
       {{"cpu", 76}, {"cpu0", 60}, {"cpu1", 92}, {"cpu2", 10}},
       {2, 1, 1, 1}},
      {"bounds count", {{"cpu0", 50}, {"cpu1", 70}, {"cpu2", 85}, {"cpu3", 90}}, {4, 3, 2, 1}},
      {"just under each bound",
       {{"cpu0", 49}, {"cpu1", 69}, {"cpu2", 84}, {"cpu3", 89}},
       {3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new history for each case; otherwise the last reading of one case would pair with the
    // first of the next.
    Fixture f;
    std::map<std::string, Ticks> before, after;
    for (const auto& [name, soft] : c.softirq_of_100) {
      before[name] = {};
      // Idle fills the rest of 100 ticks, so the softirq count is also its percentage.
      after[name] = {.idle = 100 - soft, .softirq = soft};
    }
    f.history.Update(Reading(before));
    f.history.Update(Reading(after));
    const std::vector<sample::MetricValue> m = f.Metrics();
    // Guards the loop below: with fewer than four samples the unsigned m.size() - 4 would wrap.
    ASSERT_GE(m.size(), 4u);
    std::vector<double> got;
    std::vector<std::string> names;
    // The four counts come after the per-CPU samples and carry no tag, since they describe the
    // whole host.
    for (size_t i = m.size() - 4; i < m.size(); ++i) {
      got.push_back(m[i].value);
      names.push_back(m[i].metric);
      EXPECT_EQ(m[i].tags, "");
      EXPECT_EQ(m[i].metric_type, "gauge");
    }
    EXPECT_EQ(got, c.want);
    EXPECT_THAT(names,
                ElementsAre("sys.host.cpu.softirq.higher50", "sys.host.cpu.softirq.higher70",
                            "sys.host.cpu.softirq.higher85", "sys.host.cpu.softirq.higher90"));
  }
}

// ---- the collector ----

TEST(CpuMetricsTest, FourCpusGiveFiftyFourSamplesAndSetTheGauges) {
  Fixture f;
  auto text = core::ToString(kFixtureProc + "/stat");
  ASSERT_TRUE(text) << text.error().text;
  host::ProcStat first = host::ParseProcStat(*text);
  host::ProcStat second = first;
  // These readings skip the parser, so the total has to be raised by hand, by exactly 30 + 160 +
  // 10. That gives user 15, idle 80, softirq 5 and usage 20 percent.
  for (auto& [name, u] : second.cpus) {
    u.user += 30;
    u.idle += 160;
    u.soft_irq += 10;
    u.total += 200;
  }
  f.history.Update(std::move(first));
  f.history.Update(std::move(second));
  const std::vector<sample::MetricValue> m = f.Metrics();

  // Five stat lines, the aggregate and four CPUs, with ten shares each, plus the four threshold
  // counts.
  ASSERT_EQ(m.size(), 54u);
  const std::vector<std::string> order = {
      "sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",  "sys.host.cpu.softirq",
      "sys.host.cpu.idle",  "sys.host.cpu.user",   "sys.host.cpu.nice", "sys.host.cpu.system",
      "sys.host.cpu.steal", "sys.host.cpu.guest"};
  std::map<std::string, int> per_cpu;
  for (size_t i = 0; i < 50; ++i) {
    const sample::MetricValue& mv = m[i];
    EXPECT_EQ(mv.metric, order[i % 10]) << i;
    // i - i % 10 is the first sample of the same block of ten; for i = 37 it is 30.
    EXPECT_EQ(mv.tags, m[i - i % 10].tags) << "samples of one CPU stay together";
    EXPECT_EQ(mv.metric_type, "gauge");
    // Stamping is the scheduler's job.
    EXPECT_EQ(mv.endpoint, "");
    EXPECT_EQ(mv.timestamp, 0);
    EXPECT_EQ(mv.frequency, 0);
    ++per_cpu[mv.tags];
  }
  EXPECT_EQ(per_cpu, (std::map<std::string, int>{{"cpu=cpu", 10},
                                                 {"cpu=cpu0", 10},
                                                 {"cpu=cpu1", 10},
                                                 {"cpu=cpu2", 10},
                                                 {"cpu=cpu3", 10}}));
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.usage", "cpu=cpu2"), 20);
  EXPECT_DOUBLE_EQ(ValueOf(m, "sys.host.cpu.softirq", "cpu=cpu2"), 5);

  // The gauge label is the bare CPU name, while the sample tag has the "cpu=" prefix.
  EXPECT_DOUBLE_EQ(f.gauges.cpu_usage.WithLabelValues({"cpu2"}).Value(), 20);
  EXPECT_DOUBLE_EQ(f.gauges.cpu_idle.WithLabelValues({"cpu"}).Value(), 80);
  EXPECT_DOUBLE_EQ(f.gauges.cpu_softirq.WithLabelValues({"cpu3"}).Value(), 5);
  EXPECT_DOUBLE_EQ(f.gauges.cpu_user.WithLabelValues({"cpu0"}).Value(), 15);
}

TEST(CpuMetricsTest, EmptyUntilTwoReadingsAndNoGaugesSet) {
  Fixture f;
  EXPECT_FALSE(f.history.Prepared());
  EXPECT_THAT(f.Metrics(), IsEmpty());
  f.history.Update(Reading({{"cpu", {.user = 10, .idle = 90}}}));
  EXPECT_FALSE(f.history.Prepared());
  // With a single reading even the four threshold counts are held back.
  EXPECT_THAT(f.Metrics(), IsEmpty());
  EXPECT_THAT(f.Render(), Not(HasSubstr("cpu=\"")));
  auto [newest, previous] = f.history.Stats();
  EXPECT_TRUE(newest.has_value());
  EXPECT_FALSE(previous.has_value());

  f.history.Update(Reading({{"cpu", {.user = 20, .idle = 180}}}));
  EXPECT_TRUE(f.history.Prepared());
  EXPECT_EQ(f.Metrics().size(), 14u);
}

TEST(CpuMetricsTest, CpuWithoutWindowIsSkippedAndLogged) {
  Fixture f;
  LogCapture& log = LogCapture::Get();
  // cpu0 did not move between the first two readings (no pair before to
  // carry over); cpu1 comes online with the second reading.
  f.history.Update(Reading({{"cpu0", {.user = 5, .idle = 95}}}));
  f.history.Update(Reading({{"cpu0", {.user = 5, .idle = 95}}, {"cpu1", {.idle = 7}}}));
  const size_t mark = log.Mark();
  const std::vector<sample::MetricValue> m = f.Metrics();

  EXPECT_EQ(m.size(), 4u);  // only the threshold counts
  // The total of 100 is the same in both readings, so cpu0 has nothing to divide by.
  EXPECT_TRUE(log.WaitFor(mark, "[funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 100"));
  EXPECT_THAT(log.Since(mark), Not(HasSubstr("cpu: cpu1")));
  // The NaN must not reach the registry either, so no series for cpu0 appears.
  EXPECT_THAT(f.Render(), Not(HasSubstr("cpu=\"cpu0\"")));
}

TEST(CpuMetricsTest, HostCollectorsSampleTheHostsProcStat) {
  support::TempHost host;
  auto fixture = core::ToString(kFixtureProc + "/stat");
  ASSERT_TRUE(fixture) << fixture.error().text;
  metrics::Registry registry;
  support::FakeClock clock;
  auto cfg = std::make_shared<const core::GlobalConfig>();
  HostCollectors collectors(
      host.fs(), registry, [cfg] { return cfg; }, clock);

  // A stat that opens but cannot be read: the reading fails and is logged, the
  // history stays empty, and the file is opened afresh next time.
  host.Mkdir("proc/stat");
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  // A directory stands where the stat file should be: opening it for reading works, but reading
  // from it fails.
  EXPECT_FALSE(collectors.UpdateCpuStat());
  // The message names the path as the host knows it, not its place in the temporary tree.
  EXPECT_TRUE(log.WaitFor(mark, "[funcs][CurrentProcStat] read /proc/stat failed: "));
  EXPECT_FALSE(collectors.cpu_history().Stats()[0].has_value());
  host.Remove("proc/stat");
  host.Write("proc/stat", *fixture);

  ASSERT_TRUE(collectors.UpdateCpuStat());
  ASSERT_TRUE(collectors.UpdateCpuStat());
  EXPECT_TRUE(collectors.cpu_history().Prepared());
  auto stats = collectors.cpu_history().Stats();
  ASSERT_TRUE(stats[0] && stats[1]);
  EXPECT_EQ(stats[0]->ctxt, 11409243u);
  EXPECT_EQ(stats[0]->cpus.size(), 5u);
  // Two equal readings: no CPU has a window, only the four counts remain.
  EXPECT_EQ(collectors.CpuMetrics().size(), 4u);
  EXPECT_TRUE(std::isnan(collectors.cpu_history().Share(CpuShare::kUsage, "cpu0")));

  // The kept-open file is read from the start each time: new text in the same
  // file is the next reading, and the CPU that moved gets its shares and gauges.
  std::string later = *fixture;
  // The aggregate line and the other CPUs stay as they were, so cpu0 alone gets a window.
  later.replace(later.find("cpu0 "), 5, "cpu0 1");  // cpu0 user 10100 -> 110100
  host.Write("proc/stat", later);
  ASSERT_TRUE(collectors.UpdateCpuStat());
  EXPECT_FALSE(std::isnan(collectors.cpu_history().Share(CpuShare::kUsage, "cpu0")));
  // Ten shares of cpu0 and the four counts.
  EXPECT_EQ(collectors.CpuMetrics().size(), 14u);
  EXPECT_GT(collectors.gauges().cpu.cpu_usage.WithLabelValues({"cpu0"}).Value(), 0);
}

}  // namespace
}  // namespace collect
