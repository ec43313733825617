#include "upload/back_off.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace upload {
namespace {

using std::chrono::seconds;

// One step on one BackOff: the clock moves on by `after` seconds, the route sees `failed`
// failed tries and `succeeded` deliveries, an evaluation runs when `evaluate` is set, and the
// window is then expected to be `start` (seconds from the clock's start) and `length` long,
// and to cover the clock's time or not.
struct Step {
  std::string what;
  int64_t after;
  int failed;
  int succeeded;
  bool evaluate;
  int64_t start;  // from the first Unix second of the clock; -1: no window (0)
  int64_t length;
  bool covers;
};

TEST(BackOff, FailedEvaluationsOpenAndWidenTheWindowADeliveryClosesIt) {
  const std::vector<Step> steps = {
      {"no tries yet", 0, 0, 0, true, -1, 0, false},
      {"deliveries alone leave no window", 1, 0, 10, true, -1, 0, false},
      {"counted, not yet judged", 1, 3, 0, false, -1, 0, false},
      {"failures without a delivery open 30 s", 0, 0, 0, true, 2, 30, true},
      {"the last second of the window", 29, 0, 0, false, 2, 30, true},
      {"the window's end is outside it", 1, 0, 0, false, 2, 30, false},
      {"an evaluation at the end leaves it", 0, 5, 0, true, 2, 30, false},
      {"a second later it widens to 60", 1, 5, 0, true, 33, 60, true},
      {"failures inside the window leave it", 10, 5, 0, true, 33, 60, true},
      {"widens to 120", 51, 1, 0, true, 94, 120, true},
      {"widens to 300", 121, 1, 0, true, 215, 300, true},
      {"and stays at 300", 301, 1, 0, true, 516, 300, true},
      {"only deliveries past the window keep its values", 301, 0, 9, true, 516, 300, false},
      {"a delivery among failures closes it", 0, 9, 1, true, -1, 0, false},
      {"then failures open 30 s again", 5, 2, 0, true, 822, 30, true},
  };
  support::FakeClock clock;
  const int64_t t0 = clock.UnixNow();
  BackOff back_off;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock.Advance(seconds(s.after));
    for (int i = 0; i < s.failed; ++i) back_off.Failed();
    for (int i = 0; i < s.succeeded; ++i) back_off.Succeeded();
    if (s.evaluate) {
      back_off.Evaluate(clock.UnixNow());
      EXPECT_EQ(back_off.failed(), 0) << "an evaluation starts the counts again";
      EXPECT_EQ(back_off.succeeded(), 0);
    } else {
      EXPECT_EQ(back_off.failed(), s.failed);
    }
    const BackOffWindow w = back_off.Window();
    EXPECT_EQ(w.start, s.start < 0 ? 0 : t0 + s.start);
    EXPECT_EQ(w.length, s.length);
    EXPECT_EQ(w.Covers(clock.UnixNow()), s.covers);
  }
}

TEST(BackOffWindow, CoversFromItsStartForItsLengthAndNotWithoutEither) {
  struct Case {
    BackOffWindow w;
    int64_t now;
    bool covers;
  };
  const std::vector<Case> cases = {
      {{100, 30}, 100, true}, {{100, 30}, 129, true}, {{100, 30}, 130, false},
      {{100, 30}, 99, true},  {{0, 30}, 10, false},   {{100, 0}, 100, false},
      {{0, 0}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.w.Covers(c.now), c.covers) << c.w.start << "+" << c.w.length << " at " << c.now;
  }
}

TEST(BackOff, SetPutsCountsAndWindowInPlace) {
  BackOff back_off;
  back_off.Set(2, 3, {1700000000, 120});
  EXPECT_EQ(back_off.succeeded(), 2);
  EXPECT_EQ(back_off.failed(), 3);
  EXPECT_EQ(back_off.Window().start, 1700000000);
  EXPECT_EQ(back_off.Window().length, 120);
  // Run out and judged with a delivery among the failures: closed.
  back_off.Evaluate(1700000000 + 121);
  EXPECT_EQ(back_off.Window().start, 0);
  EXPECT_EQ(back_off.Window().length, 0);
}

}  // namespace
}  // namespace upload
