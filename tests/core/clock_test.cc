/*
 * Checks both results of SleepFor: false when a stop request ends the wait, true when the time
 * runs out.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace core {
namespace {

TEST(SleepFor, WakesOnStop) {
  std::stop_source src;
  std::jthread stopper([&] { src.request_stop(); });
  EXPECT_FALSE(SleepFor(src.get_token(), std::chrono::hours(1)));
  EXPECT_TRUE(SleepFor(std::stop_token{}, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace core
