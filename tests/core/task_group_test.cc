/*
 * Checks that stopping a task group ends and joins its tasks, and that the real clock keeps draws
 * in range and cuts sleeps short on a stop request.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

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
        // Linux thread names hold 15 characters and a null, so the 23-character name arrives cut.
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        if (std::string(buf) == "a-rather-long-t") named.fetch_add(1);
        SleepFor(stop, std::chrono::hours(1));
        ended.fetch_add(1);
      }));
    }
    group.Stop();
    // Read without waiting: the count is sure to be 3 only because Stop joins the threads.
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(named.load(), 3);
    EXPECT_TRUE(group.StopToken().stop_requested());
    EXPECT_FALSE(group.Start("late", [&](std::stop_token) { ended.fetch_add(1); }));
    group.Stop();  // idempotent
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(RealClock, DrawsStayInRangeAndSleepsEndOnStop) {
  RealClock clock;
  for (int i = 0; i < 100; ++i) {
    const int64_t v = clock.RandInt(7);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
  }
  EXPECT_EQ(clock.RandInt(0), 0);
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(clock.SleepFor(src.get_token(), std::chrono::hours(1)));
  // An empty token can never request a stop, so this sleep runs out and returns true.
  EXPECT_TRUE(clock.SleepFor({}, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace core
