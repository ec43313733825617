#include "control/plugin_registry.h"

#include <dirent.h>

#include <fstream>
#include <limits>
#include <set>

#include "plugin_test_util.h"
#include "support/poll.h"

namespace control {
namespace {

using namespace std::chrono_literals;

// Names of this process's threads.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

class PluginRegistryTest : public PluginFixture {
 protected:
  PluginRegistryTest() {
    clock_.SetRand([this](int64_t n) {
      drawn_from_ = n;
      return n - 1;
    });
  }

  // An item whose script prints "[]", installed under its sum.
  telvar3::MonitorItem PrintsEmpty(const std::string& name, int64_t frequency) {
    // The name in the body keeps the sums, and so the registry keys, apart.
    auto item = Item(name, Installed(name, "#!/bin/sh\n# " + name + "\necho '[]'\n"));
    item.set_frequency(frequency);
    return item;
  }
  // Waits until n plugin tasks sleep on a time still ahead.
  void WaitAsleep(int n) {
    ASSERT_TRUE(support::PollUntil([&] { return clock_.Waiting() == n; })) << clock_.Waiting();
  }
  size_t Runs() { return sender_.Updates().size(); }

  std::atomic<int64_t> drawn_from_{-1};
  PluginRegistry registry_{runner_, clock_};
};

TEST_F(PluginRegistryTest, FrequencyZeroRunsEverySixtySecondsAfterItsOffset) {
  auto item = PrintsEmpty("a.sh", 0);
  registry_.AddNewPlugins({{item.scriptmd5(), item}});
  WaitAsleep(1);

  EXPECT_EQ(drawn_from_.load(), 60);  // offset uniform in 0..59; the fake draws the largest, 59
  ASSERT_EQ(registry_.Plugins().size(), 1u);
  EXPECT_EQ(registry_.Plugins().at(item.scriptmd5()).frequency(), 60);
  ASSERT_NE(registry_.SchedulerFor(item.scriptmd5()), nullptr);
  EXPECT_EQ(registry_.SchedulerFor(item.scriptmd5())->plugin().frequency(), 60);
  EXPECT_NE(Log().find("[plugins][Schedule] srcipt: a.sh , offset:59 second"), std::string::npos);
  EXPECT_EQ(ThreadNames().count("plg-7"), 1u);

  clock_.Advance(59s);  // the offset passes; the first tick is one period later
  WaitAsleep(1);
  EXPECT_EQ(Runs(), 0u);
  clock_.Advance(59s);
  WaitAsleep(1);
  EXPECT_EQ(Runs(), 0u);
  clock_.Advance(1s);
  WaitAsleep(1);
  EXPECT_EQ(Runs(), 1u);
  clock_.Advance(60s);
  WaitAsleep(1);
  EXPECT_EQ(Runs(), 2u);
  EXPECT_EQ(Sent().back().frequency(), 60);
}

TEST_F(PluginRegistryTest, NegativeFrequencyCountsAsSixty) {
  auto item = PrintsEmpty("a.sh", -5);
  registry_.AddNewPlugins({{item.scriptmd5(), item}});
  WaitAsleep(1);
  EXPECT_EQ(drawn_from_.load(), 60);
  EXPECT_EQ(registry_.Plugins().at(item.scriptmd5()).frequency(), 60);
}

TEST_F(PluginRegistryTest, FrequencyIsCappedSoItsPeriodStaysInTheClocksRange) {
  constexpr int64_t kCap = core::kMaxWait.count();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t frequency;
    int64_t period;
  };
  const Case cases[] = {
      {0, 60},
      {-5, 60},
      {std::numeric_limits<int64_t>::min(), 60},
      {1, 1},
      {30, 30},
      {kCap, kCap},
      {kCap + 1, kCap},
      {kMax / 1'000'000'000 + 1, kCap},  // overflows in nanoseconds
      {int64_t{1} << 62, kCap},
      {kMax, kCap},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    auto item = PrintsEmpty("f" + std::to_string(n++) + ".sh", c.frequency);
    const size_t runs = Runs();
    registry_.AddNewPlugins({{item.scriptmd5(), item}});
    WaitAsleep(1);
    EXPECT_EQ(drawn_from_.load(), c.period);
    EXPECT_EQ(registry_.Plugins().at(item.scriptmd5()).frequency(), c.period);
    // The offset (the fake draws its largest, period - 1) and then one whole period: one run.
    clock_.Advance(std::chrono::seconds(c.period - 1));
    WaitAsleep(1);
    EXPECT_EQ(Runs(), runs);
    clock_.Advance(std::chrono::seconds(c.period));
    WaitAsleep(1);
    EXPECT_EQ(Runs(), runs + 1);
    EXPECT_EQ(Sent().back().frequency(), c.period);
    registry_.ClearAllPlugins();
  }
}

TEST_F(PluginRegistryTest, TicksMissedDuringARunAreDroppedButOne) {
  auto item = PrintsEmpty("a.sh", 10);
  registry_.AddNewPlugins({{item.scriptmd5(), item}});
  WaitAsleep(1);
  clock_.Advance(9s);
  WaitAsleep(1);
  // Five periods at once, as if one run had lasted that long: one waiting tick runs, the rest
  // are dropped, and the task is back on its period.
  clock_.Advance(50s);
  WaitAsleep(1);
  EXPECT_EQ(Runs(), 2u);
  clock_.Advance(10s);
  WaitAsleep(1);
  EXPECT_EQ(Runs(), 3u);
}

TEST_F(PluginRegistryTest, ChangedSumReplacesThePluginInOneCycle) {
  auto old_item = PrintsEmpty("a.sh", 30);
  auto kept = PrintsEmpty("b.sh", 30);
  registry_.AddNewPlugins({{old_item.scriptmd5(), old_item}, {kept.scriptmd5(), kept}});
  WaitAsleep(2);
  const PluginScheduler* kept_scheduler = registry_.SchedulerFor(kept.scriptmd5());

  auto new_item = PrintsEmpty("a.sh", 30);
  new_item.set_scriptmd5(Installed("a.sh", "#!/bin/sh\necho 'null'\n"));
  ASSERT_NE(new_item.scriptmd5(), old_item.scriptmd5());
  const MonitorItemMap answer = {{new_item.scriptmd5(), new_item}, {kept.scriptmd5(), kept}};
  // One sync cycle: remove what the answer lacks, then add what is new.
  registry_.DelNoUsePlugins(answer);
  registry_.AddNewPlugins(answer);

  EXPECT_EQ(registry_.SchedulerFor(old_item.scriptmd5()), nullptr);
  EXPECT_NE(registry_.SchedulerFor(new_item.scriptmd5()), nullptr);
  EXPECT_EQ(registry_.SchedulerFor(kept.scriptmd5()), kept_scheduler);  // untouched
  EXPECT_EQ(registry_.Plugins().size(), 2u);
  // The old task ends at once although its offset has not passed, and the next operation
  // joins it without waiting for any clock.
  ASSERT_TRUE(support::PollUntil([&] {
    registry_.DelNoUsePlugins(answer);
    return registry_.Stopping() == 0;
  }));
  WaitAsleep(2);  // the kept plugin and the new one, each in its offset
  EXPECT_EQ(support::Count(Log(), "[plugins][Schedule] srcipt: a.sh "), 2u) << Log();
}

TEST_F(PluginRegistryTest, ClearStopsTasksInTheirOffsetAtOnce) {
  auto a = PrintsEmpty("a.sh", 3600);
  auto b = PrintsEmpty("b.sh", 3600);
  registry_.AddNewPlugins({{a.scriptmd5(), a}, {b.scriptmd5(), b}});
  WaitAsleep(2);
  // The fake clock never moves: this returns only because the offset sleep hears the stop.
  registry_.ClearAllPlugins();
  EXPECT_TRUE(registry_.Plugins().empty());
  EXPECT_EQ(registry_.Stopping(), 0u);
  EXPECT_EQ(ThreadNames().count("plg-7"), 0u);
  EXPECT_EQ(Runs(), 0u);
}

TEST_F(PluginRegistryTest, EmptyAnswerRemovesEveryPlugin) {
  auto a = PrintsEmpty("a.sh", 30);
  registry_.AddNewPlugins({{a.scriptmd5(), a}});
  WaitAsleep(1);
  registry_.DelNoUsePlugins({});
  EXPECT_TRUE(registry_.Plugins().empty());
  EXPECT_EQ(registry_.SchedulerFor(a.scriptmd5()), nullptr);
}

}  // namespace
}  // namespace control
