#include "core/expiring_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

using namespace std::chrono_literals;
using Cache = ExpiringCache<std::string, int>;

TEST(ExpiringCacheTest, EntryLivesTtlAfterItsLastSet) {
  const auto t0 = Cache::TimePoint{} + 100h;
  Cache cache(1h, 2h);
  cache.Set("a", 1, t0);
  EXPECT_EQ(cache.Get("a", t0 + 59min), 1);
  EXPECT_FALSE(cache.Get("a", t0 + 1h));  // expired exactly at ttl
  cache.Set("a", 2, t0 + 50min);          // a new Set renews the expiry
  EXPECT_EQ(cache.Get("a", t0 + 1h + 49min), 2);
  EXPECT_FALSE(cache.Contains("a", t0 + 1h + 50min));
  EXPECT_FALSE(cache.Get("b", t0));
}

TEST(ExpiringCacheTest, ExpiredEntriesAreSweptAtMostOncePerPeriod) {
  const auto t0 = Cache::TimePoint{} + 100h;
  Cache cache(1h, 2h);
  cache.Set("old", 1, t0);
  cache.Set("new", 2, t0 + 90min);
  // Expired but not swept yet: invisible, still stored.
  EXPECT_TRUE(cache.Items(t0 + 100min).size() == 1);
  EXPECT_EQ(cache.StoredCount(), 2u);
  // The first sweep is due two hours after the first use.
  EXPECT_FALSE(cache.Get("x", t0 + 2h));
  EXPECT_EQ(cache.StoredCount(), 1u);
  EXPECT_EQ(cache.Get("new", t0 + 2h), 2);
}

}  // namespace
}  // namespace core
