/*
 * Checks with hand-made time points how the limiter admits repeats of a kind and reports the
 * number held back.
 */
#include "core/repeat_limiter.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(RepeatLimiterTest, OneLinePerKindPerWindowWithTheCountLeftOut) {
  RepeatLimiter limiter(10s);
  const auto t0 = RepeatLimiter::TimePoint{} + 1h;
  EXPECT_EQ(limiter.Admit("a", t0), 0);
  // The last try comes at 39 * 250 ms = 9.75 s, still inside the window.
  for (int i = 1; i <= 39; ++i) EXPECT_FALSE(limiter.Admit("a", t0 + i * 250ms));
  EXPECT_EQ(limiter.Admit("b", t0 + 1s), 0);  // another kind has its own window
  EXPECT_EQ(limiter.Admit("a", t0 + 10s), 39);
  EXPECT_FALSE(limiter.Admit("a", t0 + 19s));
  EXPECT_EQ(limiter.Admit("a", t0 + 30s), 1);
  EXPECT_EQ(limiter.Admit("a", t0 + 60s), 0);
}

}  // namespace
}  // namespace core
