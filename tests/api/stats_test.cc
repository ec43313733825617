/*
 * Checks the agent's runtime statistics, from the helpers that compute CPU share, memory and start
 * time up to the JSON text that gathers them into sections. Process figures come either from a
 * made-up host tree, where exact values can be worked out, or from the running test process, where
 * only bounds can be checked. The section tests keep one stats object over live counters, change
 * the counters and render again, so the order of the steps matters: the last figure expected there
 * depends on an earlier rendering.
 */
#include "api/stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/host_fixture.h"
#include "support/pipeline.h"

namespace api {
namespace {

TEST(CpuPercentTest, LifetimeAverage) {
  EXPECT_DOUBLE_EQ(CpuPercent(3, 300), 1);
  // Results are rounded to two decimals: 1 / 3 * 100 gives 33.33, and 2 / 3 gives 66.67.
  EXPECT_DOUBLE_EQ(CpuPercent(1, 3), 33.33);
  EXPECT_DOUBLE_EQ(CpuPercent(2, 3), 66.67);
  // An elapsed time of zero yields 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(CpuPercent(5, 0), 0);
}

TEST(CpuPercentTest, OwnTimeWithoutTheReapedChildren) {
  // 250 + 50 ticks of its own, 400 + 600 of reaped children; started at boot, 300 s ago.
  support::TempHost host;
  const int64_t now = 1'700'000'300;
  // The boot time is set 300 s before now, and the process's start field is 0 ticks after boot, so
  // its lifetime is exactly 300 s.
  host.Write("proc/stat", "cpu 1 2 3 4\nbtime " + std::to_string(now - 300) + "\n");
  std::string stat = "4242 (agent) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 400 600 20 0 9 0 0";
  // Pads the line with zeros up to field 41; the three written after the loop bring it to 44
  // fields.
  for (int field = 23; field <= 41; ++field) stat += " 0";
  host.Write("proc/self/stat", stat + " 0 0 0\n");
  auto cpu = GetCpuPercent(host::SelfProc(host.fs()),
                           std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  ASSERT_TRUE(cpu) << cpu.error();
  // At 100 ticks a second, 300 ticks are 3 s, and 3 s of 300 s is 1 percent; counting the
  // children's 1000 ticks too would give about 4.33.
  EXPECT_DOUBLE_EQ(*cpu, 300.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / 300 * 100);
}

TEST(Rfc3339Test, Shape) {
  const std::string t = Rfc3339Local(1'700'000'000);
  // The zone may be Z or a numeric offset, because the result depends on the local time zone of
  // the machine running the test.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << t;
}

TEST(OwnProcessTest, ReadsThisProcess) {
  auto mem = GetMemUsage(host::SelfProc::Real());
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_GE(*mem, 0);
  auto start = GetCreateTime(host::SelfProc::Real());
  ASSERT_TRUE(start) << start.error();
  EXPECT_LE(*start, time(nullptr));
  EXPECT_GT(*start, time(nullptr) - 3600);
  auto cpu = GetCpuPercent(host::SelfProc::Real(), std::chrono::system_clock::now());
  ASSERT_TRUE(cpu) << cpu.error();
  EXPECT_GE(*cpu, 0);
  // A root without a proc tree must give an error result, not a zero reading.
  EXPECT_FALSE(GetMemUsage(host::SelfProc(host::HostFs::UnderRoot("/nonexistent"))));
}

std::string Key(const std::string& dotted) { return dotted + std::string(kStatsKeySuffix); }

TEST(AgentStatsTest, OwnProcessFiguresComeFromTheHostsProc) {
  support::TempHost t;
  support::WriteOwnProcess(t);
  AgentStats stats(StatsSources{.self = host::SelfProc(t.fs())});

  auto s = nlohmann::json::parse(stats.SetStatsRuntime());
  // The product is taken before the shift: with 4096-byte pages, 1200 pages are 4915200 bytes,
  // which the shift cuts down to 4 whole MiB.
  EXPECT_EQ(s["proc"][Key("telvar3.collect.memUsage(m)")], 1200 * ::sysconf(_SC_PAGESIZE) >> 20);
  EXPECT_EQ(s["proc"][Key("telvar3.collect.threads.num")], 9);
  // Start time is boot time plus whole seconds of ticks: at 100 ticks a second, 12345 / 100 is
  // 123, giving 1700000123.
  EXPECT_EQ(s["proc"][Key("telvar3.collect.startTime")],
            Rfc3339Local(1700000000 + 12345 / ::sysconf(_SC_CLK_TCK)));
}

TEST(AgentStatsTest, SectionsFromTheCounters) {
  upload::TransferStats transfer;
  collect::SchedulerCounters builtin;
  control::PluginStats plugins;
  metrics::SeriesCounters series;
  // The counters are handed over by address, so they must outlive the stats object, and changes
  // made to them further down show up in the next rendering.
  AgentStats stats(
      StatsSources{.transfer = &transfer,
                   .builtin = &builtin,
                   .plugins = &plugins,
                   .gauge_series = &series,
                   .transfer_pool = {.conn_nums =
                                         [] {
                                           return std::map<std::string, int>{{"10.0.0.1:8433", 2}};
                                         },
                                     .conn_info = nullptr},
                   .self = host::SelfProc(host::HostFs::UnderRoot("/nonexistent"))});

  auto s = nlohmann::json::parse(stats.SetStatsRuntime());
  EXPECT_EQ(s["data"][Key("telvar3.collect.total.data")], 0);
  EXPECT_EQ(s["data"][Key("telvar3.collect.success.data")], 0);
  EXPECT_EQ(s["data"][Key("telvar3.collect.failed.data")], 0);
  for (const char* k :
       {"telvar3.collect.plugin.current.latency", "telvar3.collect.plugin.max.latency",
        "telvar3.collect.plugin.failed.num"}) {
    // The type is checked as well because empty() is also true for a JSON null, which is what
    // indexing a missing key would give.
    EXPECT_TRUE(s["plugin"][Key(k)].is_object());
    EXPECT_TRUE(s["plugin"][Key(k)].empty());
  }
  EXPECT_EQ(s["transferconninfo"][Key("telvar3.current.grpc.transfer.connections.num")],
            nlohmann::json({{"10.0.0.1:8433", 2}}));
  EXPECT_TRUE(s["hbsconninfo"][Key("telvar3.current.grpc.hbs.connections.time")].empty());
  // Unreadable own-process files leave their keys out; the thread count stays at least 1.
  EXPECT_FALSE(s["proc"].contains(Key("telvar3.collect.memUsage(m)")));
  EXPECT_FALSE(s["proc"].contains(Key("telvar3.collect.cpuPercent")));
  EXPECT_FALSE(s["proc"].contains(Key("telvar3.collect.startTime")));
  EXPECT_EQ(s["proc"][Key("telvar3.collect.threads.num")], 1);
  EXPECT_EQ(s["proc"][Key("telvar3.gauge.series.expired")], 0);
  EXPECT_EQ(s["proc"][Key("telvar3.gauge.series.dropped")], 0);
  EXPECT_EQ(s["data"][Key("telvar3.fill.point.space.removed.nums")], 0);

  builtin.built_in_process_num = 100;
  plugins.AddProcessNum(20);
  // Failed is collected minus delivered: 100 built-in plus 20 plugin samples make 120, less 100
  // delivered leaves 20.
  transfer.transfer_success_num = 100;
  plugins.UpdateLatency("a.sh", 30);
  // The lower second latency separates the two figures: current follows the latest call, 10, while
  // max keeps 30.
  plugins.UpdateLatency("a.sh", 10);
  plugins.CountFailure("b.sh");
  builtin.last_upload_time = 1'700'000'000;
  series.expired = 3;
  series.dropped = 7;
  transfer.spool_space_removed_num = 4;
  // The parsed object is a snapshot, so the text has to be rendered and parsed again to see the
  // new counts.
  s = nlohmann::json::parse(stats.SetStatsRuntime());
  EXPECT_EQ(s["data"][Key("telvar3.fill.point.space.removed.nums")], 4);
  EXPECT_EQ(s["proc"][Key("telvar3.gauge.series.expired")], 3);
  EXPECT_EQ(s["proc"][Key("telvar3.gauge.series.dropped")], 7);
  EXPECT_EQ(s["data"][Key("telvar3.collect.total.data")], 120);
  EXPECT_EQ(s["data"][Key("telvar3.collect.failed.data")], 20);
  EXPECT_EQ(s["data"][Key("telvar3.collect.plugin.data")], 20);
  EXPECT_EQ(s["plugin"][Key("telvar3.collect.plugin.current.latency")]["a.sh"], 10);
  EXPECT_EQ(s["plugin"][Key("telvar3.collect.plugin.max.latency")]["a.sh"], 30);
  EXPECT_EQ(s["plugin"][Key("telvar3.collect.plugin.failed.num")]["b.sh"], 1);
  EXPECT_EQ(s["proc"][Key("telvar3.collect.LastUploadTime")], 1'700'000'000);

  // More delivered than collected (pushed and resent samples count as delivered).
  transfer.transfer_success_num = 140;
  s = nlohmann::json::parse(stats.SetStatsRuntime());
  // The plain difference would now be 120 - 140 = -20; the figure stays at the 20 reported before.
  EXPECT_EQ(s["data"][Key("telvar3.collect.failed.data")], 20);
}

TEST(AgentStatsTest, OwnProcessFromProc) {
  // With no source set at all, rendering still works, and the process figures come from the
  // running test itself.
  AgentStats stats(StatsSources{});
  const std::string text = stats.SetStatsRuntime();
  auto s = nlohmann::json::parse(text);
  EXPECT_TRUE(s["proc"].contains(Key("telvar3.collect.memUsage(m)")));
  EXPECT_TRUE(s["proc"].contains(Key("telvar3.collect.cpuPercent")));
  EXPECT_TRUE(s["proc"].contains(Key("telvar3.collect.startTime")));
  EXPECT_GE(s["proc"][Key("telvar3.collect.threads.num")].get<int>(), 1);
  // Keys in byte order inside a section, so the text is stable for readers that diff it.
  EXPECT_LT(text.find("telvar3.collect.LastUploadTime"), text.find("telvar3.collect.cpuPercent"));
}

}  // namespace
}  // namespace api
