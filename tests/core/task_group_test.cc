/*
 * Tests how TaskGroup stops its tasks and how RealClock sleeps and draws numbers. The tasks sleep
 * on the clock with the group's stop token, so a stop request ends an hour's sleep early, and
 * counters show which tasks ran to their end. One task ignores its token to show the deadline of
 * StopWithin at work.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/clock.h"

namespace core {
namespace {

TEST(TaskGroup, StopEndsAndJoinsEveryTaskAndRefusesNewOnes) {
  std::atomic<int> ended{0};
  std::atomic<int> named{0};
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(group.Start("a-rather-long-task-name", [&](std::stop_token stop) {
        RealClock clock;
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        // Linux keeps 15 characters of a thread name plus the NUL, so the longer name is expected
        // cut to its first 15.
        if (std::string(buf) == "a-rather-long-t") named.fetch_add(1);
        clock.SleepFor(stop, std::chrono::hours(1));
        ended.fetch_add(1);
      }));
    }
    group.Stop();
    // Each task counts itself after its sleep, so 3 right after Stop shows that Stop waited for
    // them.
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(named.load(), 3);
    EXPECT_TRUE(group.StopToken().stop_requested());
    EXPECT_FALSE(group.Start("late", [&](std::stop_token) { ended.fetch_add(1); }));
    group.Stop();  // idempotent
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, StopWithinWaitsForTheTasksUpToItsDeadlineOnly) {
  // Declared before the group, so it is destroyed after it and the stuck task can read it until
  // then.
  std::atomic<bool> release{false};
  TaskGroup group;
  ASSERT_TRUE(group.Start("heeds-stop", [](std::stop_token stop) {
    RealClock clock;
    clock.SleepFor(stop, std::chrono::hours(1));
  }));
  // A task stuck where the stop does not reach it, as a send in a long call is.
  ASSERT_TRUE(group.Start("stuck", [&](std::stop_token) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  const auto t0 = std::chrono::steady_clock::now();
  // The stuck task outlasts the 50 ms, hence false. The 5 s bound below is wide to allow for a
  // slow machine.
  EXPECT_FALSE(group.StopWithin(t0 + std::chrono::milliseconds(50)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(group.Start("late", [](std::stop_token) {}));
  release = true;
  EXPECT_TRUE(group.StopWithin(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST(RealClock, DrawsStayInRangeAndSleepsEndOnStop) {
  RealClock clock;
  for (int i = 0; i < 100; ++i) {
    const int64_t v = clock.RandInt(7);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
  }
  // An empty range gives 0 instead of failing.
  EXPECT_EQ(clock.RandInt(0), 0);
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(clock.SleepFor(src.get_token(), std::chrono::hours(1)));
  // An empty token can never be stopped, so the sleep runs its full time and returns true.
  EXPECT_TRUE(clock.SleepFor({}, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace core
