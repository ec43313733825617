/*
 * Feeds a parsed /proc/stat text and a hand-made disk record to the two JSON dumps and reads the
 * result back, checking key names and that a history slot without a sample is written as null.
 */
#include "api/cache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace api {
namespace {

TEST(CacheJsonTest, ProcPairWithAnEmptySlot) {
  collect::CpuHistory history;
  EXPECT_EQ(ProcCacheJson(history), "[null,null]");
  // One update fills only slot 0, so slot 1 must still be null below.
  history.Update(host::ParseProcStat(
      "cpu  10 1 5 100 2 0 1 0 0 0\ncpu0 10 1 5 100 2 0 1 0 0 0\nctxt 77\nprocesses 9\n"
      "procs_running 2\nprocs_blocked 1\n"));
  auto j = nlohmann::json::parse(ProcCacheJson(history));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["Ctxt"], 77);
  EXPECT_EQ(j[0]["Processes"], 9);
  EXPECT_EQ(j[0]["ProcsRunning"], 2);
  EXPECT_EQ(j[0]["ProcsBlocked"], 1);
  EXPECT_EQ(j[0]["Cpus"]["cpu0"]["User"], 10);
  EXPECT_TRUE(j[1].is_null());
}

TEST(CacheJsonTest, DiskTableSlots) {
  host::DiskStats d;
  d.major = 8;
  d.device = "sda";
  d.read_requests = 5;
  d.msec_weighted_total = 9;
  d.ts = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  collect::DiskStatsTable table;
  table["sda"] = {d, std::nullopt};
  auto j = nlohmann::json::parse(DiskStatsTableJson(table));
  EXPECT_EQ(j["sda"][0]["Major"], 8);
  EXPECT_EQ(j["sda"][0]["Device"], "sda");
  EXPECT_EQ(j["sda"][0]["ReadRequests"], 5);
  EXPECT_EQ(j["sda"][0]["MsecWeightedTotal"], 9);
  // Only five fields were set above, yet fifteen are written: zero values are not left out.
  EXPECT_EQ(j["sda"][0].size(), 15u);
  EXPECT_TRUE(j["sda"][1].is_null());
  EXPECT_EQ(DiskStatsTableJson({}), "{}");
}

}  // namespace
}  // namespace api
