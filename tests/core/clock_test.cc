#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

namespace core {
namespace {

TEST(SleepFor, WakesOnStop) {
  RealClock clock;
  std::stop_source src;
  std::jthread stopper([&] { src.request_stop(); });
  EXPECT_FALSE(clock.SleepFor(src.get_token(), std::chrono::hours(1)));
  EXPECT_TRUE(clock.SleepFor(std::stop_token{}, std::chrono::milliseconds(1)));
}

TEST(SecondsOr, FallbackForZeroOrLessAndCappedAtKMaxWait) {
  constexpr int64_t kCap = kMaxWait.count();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t seconds;
    int64_t want;
  };
  const Case cases[] = {
      {0, 60},
      {-1, 60},
      {std::numeric_limits<int64_t>::min(), 60},
      {1, 1},
      {300, 300},
      {kCap, kCap},
      {kCap + 1, kCap},
      {kMax / 1'000'000'000 + 1, kCap},  // overflows in nanoseconds
      {int64_t{1} << 62, kCap},
      {kMax, kCap},
  };
  for (const Case& c : cases) {
    const std::chrono::seconds got = SecondsOr(c.seconds, 60);
    EXPECT_EQ(got.count(), c.want) << c.seconds;
    // A deadline made from it lies ahead of now.
    EXPECT_GT(std::chrono::steady_clock::now() + got, std::chrono::steady_clock::now());
  }
}

}  // namespace
}  // namespace core
