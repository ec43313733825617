/*
 * Checks that a ConfigStore applies concurrent updates one after another and that an update leaves
 * snapshots already handed out unchanged.
 */
#include "core/config_store.h"

#include <gtest/gtest.h>

#include <thread>

namespace core {
namespace {

TEST(ConfigStore, UpdatesAreNotLostUnderConcurrency) {
  ConfigStore store;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store] {
      for (int i = 0; i < 1000; ++i) store.Update([](GlobalConfig& c) { ++c.package.size; });
    });
  }
  // Clearing the vector joins the writers; a lost update would leave the size below 4 x 1000.
  writers.clear();
  EXPECT_EQ(store.Get()->package.size, 4000);
}

TEST(ConfigStore, ReaderKeepsItsSnapshot) {
  ConfigStore store(GlobalConfig{.ip = "10.0.0.1"});
  auto held = store.Get();
  store.Update([](GlobalConfig& c) { c.ip = "10.0.0.2"; });
  EXPECT_EQ(held->ip, "10.0.0.1");
  EXPECT_EQ(store.Get()->ip, "10.0.0.2");
}

}  // namespace
}  // namespace core
