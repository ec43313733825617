/*
 * Exercises the configuration reached through the free functions SetConfig, UpdateConfig and
 * Config, which share one state for the whole process. Each test therefore stores its own starting
 * configuration first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/config.h"

namespace core {
namespace {

TEST(ConfigState, UpdatesAreNotLostUnderConcurrency) {
  SetConfig(std::make_shared<const GlobalConfig>());
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 1000; ++i) UpdateConfig([](GlobalConfig& c) { ++c.package.size; });
    });
  }
  // Destroying the jthreads joins them, so all 4 x 1000 increments are done before the size is
  // read.
  writers.clear();
  EXPECT_EQ(Config()->package.size, 4000);
}

TEST(ConfigState, ReaderKeepsItsSnapshot) {
  SetConfig(std::make_shared<const GlobalConfig>(GlobalConfig{.ip = "10.0.0.1"}));
  auto held = Config();
  UpdateConfig([](GlobalConfig& c) { c.ip = "10.0.0.2"; });
  EXPECT_EQ(held->ip, "10.0.0.1");
  EXPECT_EQ(Config()->ip, "10.0.0.2");
}

}  // namespace
}  // namespace core
