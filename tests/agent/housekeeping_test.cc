#include "agent/housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/poll.h"
#include "support/process.h"

namespace agent {
namespace {

using std::chrono::seconds;

// The two pool sweeps and the log sweep share one thread, each on its own period: a sweep
// every 1800 s, the log sweep at once and every 600 s.
TEST(Housekeeping, EveryJobRunsOnItsOwnPeriodOnOneThread) {
  support::FakeClock clock;
  std::atomic<int> transfer{0}, hbs{0}, logs{0};
  Housekeeping h(clock);
  h.Add(seconds(1800), seconds(1800), [&] { ++transfer; });
  h.Add(seconds(1800), seconds(1800), [&] { ++hbs; });
  h.Add(seconds(0), seconds(600), [&] { ++logs; });
  h.Start();
  ASSERT_TRUE(support::PollUntil([&] { return logs == 1 && clock.Waiting() == 1; }));
  EXPECT_EQ(support::ThreadNames().count("housekeeping"), 1u);

  struct Step {
    int advance_s;
    int transfer, hbs, logs;
  };
  const std::vector<Step> steps = {
      {599, 0, 0, 1}, {1, 0, 0, 2}, {600, 0, 0, 3}, {600, 1, 1, 4}, {1800, 2, 2, 7},
  };
  int at = 0;
  for (const Step& s : steps) {
    at += s.advance_s;
    // Whole periods at a time: a job that woke late runs once and keeps its grid.
    for (int done = 0; done < s.advance_s;) {
      const int d = std::min(600, s.advance_s - done);
      clock.Advance(seconds(d));
      done += d;
      ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; })) << at;
    }
    EXPECT_EQ(transfer.load(), s.transfer) << "at " << at;
    EXPECT_EQ(hbs.load(), s.hbs) << "at " << at;
    EXPECT_EQ(logs.load(), s.logs) << "at " << at;
  }
  h.Stop();
}

// A job held up (a hung disk under the log sweep) delays the others, but they run as soon as
// it returns, and a late run skips the runs it missed instead of running them all at once.
TEST(Housekeeping, AJobThatRanLateKeepsItsGrid) {
  support::FakeClock clock;
  std::atomic<int> sweeps{0}, logs{0};
  std::atomic<bool> hold{false};
  Housekeeping h(clock);
  h.Add(seconds(1800), seconds(1800), [&] { ++sweeps; });
  h.Add(seconds(0), seconds(600), [&] {
    ++logs;
    while (hold) std::this_thread::yield();
  });
  h.Start();
  ASSERT_TRUE(support::PollUntil([&] { return logs == 1 && clock.Waiting() == 1; }));
  hold = true;
  clock.Advance(seconds(600));
  ASSERT_TRUE(support::PollUntil([&] { return logs == 2; }));
  clock.Advance(seconds(3600));  // the sweep's times at 1800 and 3600 pass while the log job runs
  hold = false;
  ASSERT_TRUE(support::PollUntil([&] { return clock.Waiting() == 1; }));
  EXPECT_EQ(sweeps.load(), 1);
  EXPECT_EQ(logs.load(), 2);  // its next time (4800) lies ahead
  clock.Advance(seconds(1800));
  ASSERT_TRUE(support::PollUntil([&] { return sweeps == 2 && clock.Waiting() == 1; }));
  h.Stop();
}

}  // namespace
}  // namespace agent
