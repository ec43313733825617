/*
 * Feeds hand-made interface and disk readings into NetHistory and DiskHistory and checks the
 * samples that Metrics returns together with the gauges it sets as it runs. A history pairs the
 * newest reading of a name with the one before it, so a test calls Update twice before it can
 * expect rates, and readings without a usable pair report nothing. Stamps are set by hand, which
 * lets the tests pick windows just under or over a second. Later tests drive the same histories
 * through HostCollectors, on a temporary host tree with a fake clock, and the last one updates and
 * reads them from two threads.
 */
#include "collect/netio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collect/host_collectors.h"
#include "core/config.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/samples.h"

namespace collect {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using std::chrono::milliseconds;
using support::LogCapture;
using support::Names;
using support::ValueOf;

// The agent log goes to the capture before any test writes a line.
const bool kLogCaptured = LogCapture::FromStart();

// Stamps well clear of the clocks' epochs (an epoch steady_ts means "unset").
constexpr milliseconds kBase{1'000'000};

// An interface record named name, finished at at_ms on the monotonic clock.
host::NetIf If(std::string_view name, int64_t at_ms, host::NetIf counters) {
  // The record arrives by value, so a test can pass a braced list with just the counters it cares
  // about; a name or stamp set in that list would be overwritten here.
  counters.iface = name;
  // At at_ms 0 the stamp is 1000 s after the epoch. The offset is the same for all records, so it
  // cancels out of a window.
  counters.ts = std::chrono::steady_clock::time_point(kBase + milliseconds(at_ms));
  return counters;
}

// A disk record read at wall_ms (Unix milliseconds) and steady_ms.
host::DiskStats Disk(std::string_view device, int64_t wall_ms, int64_t steady_ms,
                     host::DiskStats counters) {
  // The two stamps do different jobs: the wall-clock second decides whether DiskHistory stores a
  // reading at all, and the monotonic stamp gives the length of the window. They are separate
  // arguments so that a test can move one without the other.
  counters.device = device;
  counters.ts = std::chrono::system_clock::time_point(kBase + milliseconds(wall_ms));
  counters.steady_ts = std::chrono::steady_clock::time_point(kBase + milliseconds(steady_ms));
  return counters;
}

// Keeps the order of the samples, so a comparison with ElementsAre also fixes which metric has
// which value.
std::vector<double> Values(const std::vector<sample::MetricValue>& samples) {
  std::vector<double> out;
  for (const sample::MetricValue& mv : samples) out.push_back(mv.value);
  return out;
}

// Being a set, this shows which names reported but not how many samples they gave; tests that care
// about the number check the size separately.
std::set<std::string> TagSet(const std::vector<sample::MetricValue>& samples) {
  std::set<std::string> out;
  for (const sample::MetricValue& mv : samples) out.insert(mv.tags);
  return out;
}

// Gauges of its own, so tests do not see each other.
template <typename Gauges>
struct Gauged {
  // The registry has to stay declared before the gauges: members are initialised in order, and the
  // gauges take the registry in their initialiser.
  metrics::Registry registry;
  Gauges gauges{registry};
  std::string Render() {
    std::string out;
    registry.Render(out);
    return out;
  }
};

// Metrics does two things in one call: it returns the samples and sets the gauges, so Render shows
// values for an interface only after Metrics has run on a complete pair.
struct NetFixture : Gauged<NetGauges> {
  NetHistory history;
  std::vector<sample::MetricValue> Metrics() { return history.Metrics(gauges); }
};

// The lists hold search patterns. The default whitelist "." matches a name with at least one
// character, so the devices used here pass unless a test narrows the lists.
struct DiskFixture : Gauged<DiskIoGauges> {
  DiskHistory history;
  std::vector<std::string> whitelist{"."};
  std::vector<std::string> blacklist;
  std::vector<sample::MetricValue> Metrics() {
    return history.Metrics(gauges, whitelist, blacklist);
  }
};

// ---- interfaces ----

const std::vector<std::string> kAllNetSamples = {
    "sys.host.net.in.bytes",           "sys.host.net.out.bytes",
    "sys.host.net.in.packets",         "sys.host.net.out.packets",
    "sys.host.net.in.errors",          "sys.host.net.out.errors",
    "sys.host.net.in.dropped",         "sys.host.net.out.dropped",
    "sys.host.net.in.percent",         "sys.host.net.out.percent",
    "sys.host.net.in.dropped.percent", "sys.host.net.out.dropped.percent",
};

// An interface whose name contains "vent" gives ten samples, without the two link-use percentages;
// the text may stand anywhere in the name, as "prevent1" shows, while "vnet3" does not match. The
// rate checked is (700 - 100) bytes over 60 s, which is 10.
TEST(NetMetricsTest, NothingUntilReadTwiceThenTwelveOrTenWithoutPercent) {
  struct Case {
    std::string name;
    bool percent;
  };
  const Case cases[] = {
      {"eth0", true},   {"bond0", true},     {"vnet3", true},
      {"vent0", false}, {"tap-vent", false}, {"prevent1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetFixture f;
    // The packet counts must be above zero in the second reading too, or the interface would be
    // skipped for having no traffic and the name rule would not be tested.
    f.history.Update({If(c.name, 0, {.in_bytes = 100, .in_packets = 1, .out_packets = 1})});
    EXPECT_THAT(f.Metrics(), IsEmpty());
    EXPECT_THAT(f.Render(), Not(HasSubstr("iface=")));

    f.history.Update({If(c.name, 60'000, {.in_bytes = 700, .in_packets = 7, .out_packets = 3})});
    std::vector<sample::MetricValue> samples = f.Metrics();
    std::vector<std::string> want = kAllNetSamples;
    // Positions 8 and 9 are the in and out link percentages; the two drop percentages after them
    // stay in the list for these names.
    if (!c.percent) want.erase(want.begin() + 8, want.begin() + 10);
    EXPECT_THAT(Names(samples), ElementsAreArray(want));
    EXPECT_THAT(TagSet(samples), ElementsAre("iface=" + c.name));
    for (const sample::MetricValue& mv : samples) EXPECT_EQ(mv.metric_type, "gauge");
    // The four gauges are set for every reported interface.
    EXPECT_DOUBLE_EQ(f.gauges.net_in_bytes.WithLabelValues({c.name}).Value(), 10);
    // The gauge line is expected even for names whose percent samples are left out. It reads 0
    // because no link speed is given.
    const std::string percent_line = "sys_host_net_out_percent{iface=\"" + c.name + "\"} 0\n";
    EXPECT_THAT(f.Render(), HasSubstr(percent_line));
  }
}

// Traces one 10 s window through the twelve samples. Bytes, packets and errors are divided by the
// window and keep their fraction, so 5 errors out give 0.5, while the drop counts 7 and 15 are
// reported undivided. The outgoing link use is 25,000,000 * 8 * 100 / 1,000,000,000 = 20 percent.
TEST(NetMetricsTest, RatesPercentsAndDropShares) {
  NetFixture f;
  f.history.Update({If("eth0", 0, {.in_bytes = 5000, .in_packets = 10, .out_packets = 10})});
  f.history.Update({If("eth0", 10'000,
                       {.in_bytes = 1'250'005'000,
                        .in_packets = 1010,
                        .in_errors = 20,
                        .in_dropped = 7,
                        .out_bytes = 250'000'000,
                        .out_packets = 110,
                        .out_errors = 5,
                        .out_dropped = 15,
                        .speed_bits = 1'000'000'000})});
  std::vector<sample::MetricValue> samples = f.Metrics();
  ASSERT_THAT(Names(samples), ElementsAreArray(kAllNetSamples));
  // 1.25 GB in 10 s on a 1000 Mbit/s link is the whole link; 7 drops in 1000
  // packets are 0 percent in integer division, 15 in 100 are 15.
  EXPECT_THAT(Values(samples),
              ElementsAre(125'000'000, 25'000'000, 100, 10, 2, 0.5, 7, 15, 100, 20, 0, 15));

  EXPECT_DOUBLE_EQ(f.gauges.net_in_bytes.WithLabelValues({"eth0"}).Value(), 125'000'000);
  EXPECT_DOUBLE_EQ(f.gauges.net_out_bytes.WithLabelValues({"eth0"}).Value(), 25'000'000);
  EXPECT_DOUBLE_EQ(f.gauges.net_in_percent.WithLabelValues({"eth0"}).Value(), 100);
  EXPECT_DOUBLE_EQ(f.gauges.net_out_percent.WithLabelValues({"eth0"}).Value(), 20);
}

// The share is dropped * 100 / packets over the window, in whole numbers: 999 of 1000 is 99.9 and
// comes out as 99. With no packets in the window the answer is 0 instead of a division by zero.
TEST(NetMetricsTest, DroppedPercentIsIntegerDivisionAndZeroWithoutPackets) {
  struct Case {
    int64_t dropped, packets, want;
  };
  const Case cases[] = {{7, 1000, 0}, {15, 100, 15}, {999, 1000, 99}, {3, 0, 0}, {0, 50, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dropped << " of " << c.packets);
    NetFixture f;
    // Packet counts start at 1 so that the case with no new packets still has a non-zero total in
    // its newest reading; with a total of 0 the interface would be skipped and there would be no
    // samples to index.
    f.history.Update({If("eth0", 0, {.in_packets = 1, .out_packets = 1})});
    f.history.Update({If("eth0", 60'000,
                         {.in_packets = 1 + c.packets,
                          .in_dropped = c.dropped,
                          .out_packets = 1 + c.packets,
                          .out_dropped = c.dropped})});
    std::vector<sample::MetricValue> samples = f.Metrics();
    ASSERT_EQ(samples.size(), 12u);
    EXPECT_EQ(samples[10].value, c.want);
    EXPECT_EQ(samples[11].value, c.want);
    EXPECT_EQ(samples[6].value, c.dropped);  // the count itself, not a rate
  }
}

// Neither reading carries a link speed, so there is nothing to divide by and the percentages are
// 0, while the byte rate of 1,000,000 / 10 = 100,000 is still reported. InPercent and OutPercent
// also give 0 for an interface the history does not know.
TEST(NetMetricsTest, UnknownSpeedGivesZeroPercent) {
  NetFixture f;
  f.history.Update({If("eth0", 0, {.in_packets = 1, .out_packets = 1})});
  f.history.Update(
      {If("eth0", 10'000,
          {.in_bytes = 1'000'000, .in_packets = 2, .out_bytes = 500, .out_packets = 2})});
  std::vector<sample::MetricValue> samples = f.Metrics();
  ASSERT_EQ(samples.size(), 12u);
  EXPECT_EQ(samples[0].value, 100'000);
  EXPECT_EQ(samples[8].value, 0);
  EXPECT_EQ(samples[9].value, 0);
  EXPECT_EQ(f.gauges.net_in_percent.WithLabelValues({"eth0"}).Value(), 0);
  EXPECT_EQ(f.history.InPercent(1e9, "eth0"), 0);
  EXPECT_EQ(f.history.OutPercent(1e9, "missing"), 0);
}

TEST(NetMetricsTest, PercentCutsTheRateToWholeBytes) {
  NetFixture f;
  // One reading is enough here: the percentage needs the stored link speed and the rate passed in,
  // not a pair of readings.
  f.history.Update({If("eth0", 0, {.in_packets = 1, .speed_bits = 800})});
  // (99.9 cut to 99) * 8 * 100 / 800 = 99.
  EXPECT_DOUBLE_EQ(f.history.InPercent(99.9, "eth0"), 99);
  // 1.5 is cut to 1, and 1 * 8 * 100 / 800 = 1. Without the cut the result would be 1.5.
  EXPECT_DOUBLE_EQ(f.history.OutPercent(1.5, "eth0"), 1);
  // An infinite rate has to come out infinite. Converting infinity to an integer type is undefined
  // in C++, so the cut to whole bytes must not go through one for such a value.
  EXPECT_TRUE(std::isinf(f.history.InPercent(INFINITY, "eth0")));
}

// The window of 10.9 s counts as 10 s, so 1090 bytes give 109 per second and not 100, and 10
// packets give 1 per second.
TEST(NetMetricsTest, WindowIsCutToWholeSeconds) {
  NetFixture f;
  f.history.Update({If("eth0", 0, {.in_packets = 1})});
  f.history.Update({If("eth0", 10'900, {.in_bytes = 1090, .in_packets = 11})});
  EXPECT_EQ(f.history.Delta("eth0", NetTS), 10);
  std::vector<sample::MetricValue> samples = f.Metrics();
  ASSERT_EQ(samples.size(), 12u);
  EXPECT_EQ(samples[0].value, 109);
  EXPECT_EQ(samples[2].value, 1);
}

// The newest reading decides: eth0 has packets in its older reading but none in the newer one, so
// it gives no samples and sets no gauges. eth1 counts packets in one direction only, and that is
// enough to be reported.
TEST(NetMetricsTest, InterfaceWithoutPacketsInItsNewestReadingIsSkipped) {
  NetFixture f;
  f.history.Update({If("eth0", 0, {.in_bytes = 10, .in_packets = 1, .out_packets = 1}),
                    If("eth1", 0, {.in_packets = 1})});
  f.history.Update({If("eth0", 60'000, {.in_bytes = 20}), If("eth1", 60'000, {.in_packets = 2})});
  std::vector<sample::MetricValue> samples = f.Metrics();
  EXPECT_THAT(TagSet(samples), ElementsAre("iface=eth1"));
  EXPECT_THAT(f.Render(), Not(HasSubstr("iface=\"eth0\"")));
}

// A window of 999 ms is cut to 0 whole seconds and cannot be divided by. For a reset, one counter
// that fell is enough to drop the whole interface: in the last case only out_dropped goes down,
// from 0 to -1, while bytes and packets rise. eth1 has its own pair and window, so the trouble
// with eth0 does not touch it.
TEST(NetMetricsTest, NoWindowOrCounterResetIsSkippedWithAWarning) {
  struct Case {
    std::string what;
    int64_t later_ms;
    host::NetIf newer;
    std::string warning;
  };
  const Case cases[] = {
      {"window under a second",
       999,
       {.in_bytes = 200, .in_packets = 20},
       "[funcs][NetMetrics] iface eth0 has a window under one second, skipped"},
      {"bytes reset",
       60'000,
       {.in_bytes = 50, .in_packets = 20},
       "[funcs][NetMetrics] counters of iface eth0 went backwards, skipped"},
      {"drops reset",
       60'000,
       {.in_bytes = 200, .in_packets = 20, .out_dropped = -1},
       "[funcs][NetMetrics] counters of iface eth0 went backwards, skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetFixture f;
    f.history.Update(
        {If("eth0", 0, {.in_bytes = 100, .in_packets = 10}), If("eth1", 0, {.in_packets = 10})});
    f.history.Update({If("eth0", c.later_ms, c.newer), If("eth1", 60'000, {.in_packets = 20})});
    LogCapture& log = LogCapture::Get();
    // The mark has to be taken before Metrics runs, since that call writes the warning. The last
    // two cases expect the same text, so a search from further back could be satisfied by the line
    // of the case before.
    const size_t mark = log.Mark();
    // The other interface still reports.
    EXPECT_THAT(TagSet(f.Metrics()), ElementsAre("iface=eth1"));
    EXPECT_TRUE(log.WaitFor(mark, c.warning));
    EXPECT_THAT(f.Render(), Not(HasSubstr("iface=\"eth0\"")));
  }
}

// Slot 0 holds the newest reading and slot 1 the one before it. An interface missing from a
// reading is neither removed nor shifted, so eth1 keeps its single record and an empty slot 1.
// Delta answers 0 both for an interface with one reading and for an unknown one, so a 0 alone does
// not tell whether a pair exists.
TEST(NetHistoryTest, EachReadingShiftsItsInterfacesAndKeepsTheOthers) {
  NetFixture f;
  const host::NetIf a0 = If("eth0", 0, {.in_bytes = 1, .in_packets = 1});
  const host::NetIf b0 = If("eth1", 0, {.in_bytes = 5, .in_packets = 1});
  const host::NetIf a1 = If("eth0", 60'000, {.in_bytes = 11, .in_packets = 2});
  f.history.Update({a0, b0});
  EXPECT_EQ(f.history.Delta("eth0", NetInBytes), 0);  // one reading only
  f.history.Update({a1});

  // This is a copy taken at this moment; later updates of the history do not show in it, and
  // looking up a missing name with operator[] changes just the copy.
  NetIfTable table = f.history.Stats();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table["eth0"][0], a1);
  EXPECT_EQ(table["eth0"][1], a0);
  // Absent from the last reading: the pair stays as it was.
  EXPECT_EQ(table["eth1"][0], b0);
  EXPECT_FALSE(table["eth1"][1]);

  EXPECT_EQ(f.history.Delta("eth0", NetInBytes), 10);
  EXPECT_EQ(f.history.Delta("eth0", NetInPackets), 1);
  EXPECT_EQ(f.history.Delta("eth0", NetTS), 60);
  EXPECT_EQ(f.history.Delta("eth1", NetInBytes), 0);
  EXPECT_EQ(f.history.Delta("wlan0", NetInBytes), 0);
  EXPECT_THAT(TagSet(f.Metrics()), ElementsAre("iface=eth0"));
}

// The accessors take the newest reading first. They subtract without clamping, so a counter that
// fell gives a negative number, as 0 - 8 = -8 does for the outgoing drops. The time difference is
// in whole seconds: 2500 ms is 2, and with the arguments swapped it is -2, where rounding down
// would give -3.
TEST(NetAccessorTest, DifferencesAreNewestMinusPrevious) {
  const host::NetIf p = If("eth0", 0,
                           {.in_bytes = 1,
                            .in_packets = 2,
                            .in_errors = 3,
                            .in_dropped = 4,
                            .out_bytes = 5,
                            .out_packets = 6,
                            .out_errors = 7,
                            .out_dropped = 8});
  const host::NetIf n = If("eth0", 2'500,
                           {.in_bytes = 11,
                            .in_packets = 22,
                            .in_errors = 33,
                            .in_dropped = 44,
                            .out_bytes = 55,
                            .out_packets = 66,
                            .out_errors = 77,
                            .out_dropped = 0});
  EXPECT_EQ(NetInBytes(n, p), 10);
  EXPECT_EQ(NetInPackets(n, p), 20);
  EXPECT_EQ(NetInErrors(n, p), 30);
  EXPECT_EQ(NetInDropped(n, p), 40);
  EXPECT_EQ(NetOutBytes(n, p), 50);
  EXPECT_EQ(NetOutPackets(n, p), 60);
  EXPECT_EQ(NetOutErrors(n, p), 70);
  EXPECT_EQ(NetOutDropped(n, p), -8);
  EXPECT_EQ(NetTS(n, p), 2);
  EXPECT_EQ(NetTS(p, n), -2);  // cut toward zero
}

// ---- disks ----

const std::vector<std::string> kAllDiskSamples = {
    "sys.host.disk.io.read.bytes",    "sys.host.disk.io.write.bytes",
    "sys.host.disk.io.read.requests", "sys.host.disk.io.write.requests",
    "sys.host.disk.io.await",         "sys.host.disk.io.rrqm.requests",
    "sys.host.disk.io.wrqm.requests", "sys.host.disk.io.util",
};

// 200 reads and 100 writes taking 900 and 300 ms, 600 ms busy.
const host::DiskStats kBusyDelta = {.read_requests = 200,
                                    .read_merged = 30,
                                    .read_sectors = 2048,
                                    .msec_read = 900,
                                    .write_requests = 100,
                                    .write_merged = 40,
                                    .write_sectors = 1000,
                                    .msec_write = 300,
                                    .msec_total = 600};

// kBusyDelta added to a base reading.
host::DiskStats Plus(host::DiskStats base, const host::DiskStats& d) {
  // The base is a copy, so constants such as kStart stay as they are. Its device name and stamps
  // come along unchanged, which is why callers pass the result through Disk to set new ones.
  base.read_requests += d.read_requests;
  base.read_merged += d.read_merged;
  base.read_sectors += d.read_sectors;
  base.msec_read += d.msec_read;
  base.write_requests += d.write_requests;
  base.write_merged += d.write_merged;
  base.write_sectors += d.write_sectors;
  base.msec_write += d.msec_write;
  base.msec_total += d.msec_total;
  return base;
}

// The counters start well above zero, so a rate taken from the newest reading alone would stand
// out: 5200 read requests after kBusyDelta, where the difference is 200.
const host::DiskStats kStart = {.read_requests = 5000,
                                .read_merged = 100,
                                .read_sectors = 90000,
                                .msec_read = 7000,
                                .write_requests = 3000,
                                .write_merged = 200,
                                .write_sectors = 50000,
                                .msec_write = 4000,
                                .msec_total = 9000};

// A history in which sda has the pair (start, start + delta) over steady_ms.
void StorePair(DiskFixture& f, int64_t steady_ms, const host::DiskStats& delta,
               std::string_view device = "sda") {
  // The wall stamps are a full second apart whatever steady_ms is. That gets the second reading
  // stored even when the monotonic window is too short for rates; two readings in the same wall
  // second would leave just the first. The first one fills both slots, and the second moves it to
  // slot 1.
  f.history.Update({Disk(device, 0, 0, kStart)});
  f.history.Update({Disk(device, 1'000, steady_ms, Plus(kStart, delta))});
}

TEST(DiskMetricsTest, OneSecondOfBusyDisk) {
  DiskFixture f;
  StorePair(f, 1'000, kBusyDelta);
  std::vector<sample::MetricValue> samples = f.Metrics();
  ASSERT_THAT(Names(samples), ElementsAreArray(kAllDiskSamples));
  EXPECT_THAT(TagSet(samples), ElementsAre("device=sda"));
  // await (900 + 300) / 300 = 4 ms; util 600 of 1000 ms.
  EXPECT_THAT(Values(samples), ElementsAre(2048 * 512, 1000 * 512, 200, 100, 4, 30, 40, 60));

  EXPECT_EQ(f.gauges.disk_io_read_requests.WithLabelValues({"sda"}).Value(), 200);
  EXPECT_EQ(f.gauges.disk_io_write_requests.WithLabelValues({"sda"}).Value(), 100);
  EXPECT_DOUBLE_EQ(f.gauges.disk_io_util.WithLabelValues({"sda"}).Value(), 60);
  EXPECT_EQ(f.gauges.disk_io_read_bytes.WithLabelValues({"sda"}).Value(), 2048 * 512);
  // 1000 sectors of 512 bytes in one second are 512000 bytes. The match is case-sensitive, so the
  // capital W in the gauge name counts.
  EXPECT_THAT(f.Render(), HasSubstr("sys_host_disk_io_Write_bytes{device=\"sda\"} 512000\n"));
}

// 1005 ms busy in a window of 1000 ms would be 100.5 percent. The cap applies to the sample and to
// the gauge alike.
TEST(DiskMetricsTest, UtilIsCappedAtOneHundred) {
  DiskFixture f;
  host::DiskStats delta = kBusyDelta;
  delta.msec_total = 1005;
  StorePair(f, 1'000, delta);
  std::vector<sample::MetricValue> samples = f.Metrics();
  ASSERT_EQ(samples.size(), 8u);
  EXPECT_EQ(samples[7].value, 100);
  EXPECT_EQ(f.gauges.disk_io_util.WithLabelValues({"sda"}).Value(), 100);
}

// Two divisors are at work. The 200 reads become 200 / 2 = 100 per second, but util is 600 * 100 /
// 2500 = 24, and await stays at 1200 / 300 = 4 ms because it is a time per request and not a rate.
TEST(DiskMetricsTest, LongerWindowDividesRatesByWholeSecondsButNotAwait) {
  DiskFixture f;
  // 2.5 s: rates are divided by 2 whole seconds, util by the 2500 ms.
  StorePair(f, 2'500, kBusyDelta);
  std::vector<sample::MetricValue> samples = f.Metrics();
  ASSERT_THAT(Names(samples), ElementsAreArray(kAllDiskSamples));
  EXPECT_THAT(Values(samples), ElementsAre(1024 * 512, 500 * 512, 100, 50, 4, 15, 20, 24));
  // The request gauges are per second, like the samples.
  EXPECT_EQ(f.gauges.disk_io_read_requests.WithLabelValues({"sda"}).Value(), 100);
  EXPECT_EQ(f.gauges.disk_io_write_requests.WithLabelValues({"sda"}).Value(), 50);
}

// The order of the steps matters for bytes: sectors are divided first and multiplied by 512
// afterwards, so 7 sectors in 2 s give 3 * 512 = 1536, where multiplying first would give 1792.
// Await divides the time of reads and writes together by the number of both, here 5 + 0.
TEST(DiskMetricsTest, RatesAreWholeUnitsCutTowardZero) {
  DiskFixture f;
  host::DiskStats delta = kBusyDelta;
  delta.read_sectors = 7;    // 7 / 2 = 3 sectors per second
  delta.read_requests = 5;   // 2 per second
  delta.write_requests = 0;  // await 1200 / 5 = 240
  StorePair(f, 2'000, delta);
  std::vector<sample::MetricValue> samples = f.Metrics();
  ASSERT_EQ(samples.size(), 8u);
  EXPECT_EQ(samples[0].value, 3 * 512);
  EXPECT_EQ(samples[2].value, 2);
  EXPECT_EQ(samples[4].value, 240);
}

// The pair is stored, since its wall seconds differ, but 999 ms on the monotonic clock make 0
// whole seconds, so the device gives no samples and sets no gauges.
TEST(DiskMetricsTest, WindowUnderAWholeSecondIsSkipped) {
  DiskFixture f;
  StorePair(f, 999, kBusyDelta);
  EXPECT_THAT(f.Metrics(), IsEmpty());
  EXPECT_THAT(f.Render(), Not(HasSubstr("device=\"sda\"")));
}

// A device needs a match with one of the whitelist patterns and none with the blacklist. Patterns
// are searched for within the name unless anchored, so "b$" removes sdb and leaves nvme0n1. With
// "." in both lists the blacklist wins.
TEST(DiskMetricsTest, WhitelistAndBlacklist) {
  struct Case {
    std::vector<std::string> whitelist, blacklist;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {{}, {}, {}},  // an empty whitelist passes nothing
      {{"^sd"}, {}, {"device=sda", "device=sdb"}},
      {{"sd", "nvme"}, {"b$"}, {"device=nvme0n1", "device=sda"}},
      {{"."}, {"."}, {}},
      {{"dm-"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.whitelist) + " " + testing::PrintToString(c.blacklist));
    DiskFixture f;
    f.whitelist = c.whitelist;
    f.blacklist = c.blacklist;
    std::vector<host::DiskStats> first, second;
    for (std::string_view d : {"sda", "sdb", "nvme0n1"}) {
      first.push_back(Disk(d, 0, 0, kStart));
      second.push_back(Disk(d, 1'000, 1'000, Plus(kStart, kBusyDelta)));
    }
    // Both readings list the same three devices. A different number in the second would rebuild
    // the table and leave no pairs to filter.
    f.history.Update(first);
    f.history.Update(second);
    std::vector<sample::MetricValue> samples = f.Metrics();
    EXPECT_EQ(TagSet(samples), c.want);
    // Checks that a device which passes gives its full eight samples, which the tag set alone
    // cannot show.
    EXPECT_EQ(samples.size(), 8 * c.want.size());
  }
}

// The other counters of sda rise; the fall of msec_total from 9000 to 5 is enough to skip the
// whole device, gauges included. Its neighbour sdb has the same window and still reports.
TEST(DiskMetricsTest, CounterThatFellSkipsTheDeviceWithAWarning) {
  DiskFixture f;
  host::DiskStats wrapped = Plus(kStart, kBusyDelta);
  wrapped.msec_total = 5;  // a 32-bit millisecond field wrapped
  f.history.Update({Disk("sda", 0, 0, kStart), Disk("sdb", 0, 0, kStart)});
  f.history.Update(
      {Disk("sda", 1'000, 1'000, wrapped), Disk("sdb", 1'000, 1'000, Plus(kStart, kBusyDelta))});
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  EXPECT_THAT(TagSet(f.Metrics()), ElementsAre("device=sdb"));
  EXPECT_TRUE(
      log.WaitFor(mark, "[funcs][IOStatsMetrics] counters of device sda went backwards, skipped"));
  EXPECT_THAT(f.Render(), Not(HasSubstr("device=\"sda\"")));
}

// With the base of 1000 s the wall stamps are 1000.2, 1000.9 and 1001.1 s. The second reading
// shares second 1000 with the first and is dropped; the third starts a new second and is paired
// with the first. While both slots hold the same record the window is 0, so there are no rates.
TEST(DiskHistoryTest, FirstReadingHoldsBothSlotsAndSameSecondIsNotStored) {
  DiskFixture f;
  const host::DiskStats r1 = Disk("sda", 200, 0, kStart);
  const host::DiskStats same_second = Disk("sda", 900, 700, Plus(kStart, kBusyDelta));
  const host::DiskStats r3 = Disk("sda", 1'100, 1'000, Plus(kStart, kBusyDelta));

  f.history.Update({r1});  // 0 -> 1 device: a fresh table
  DiskStatsTable table = f.history.Stats();
  EXPECT_EQ(table["sda"][0], r1);
  EXPECT_EQ(table["sda"][1], r1);
  EXPECT_THAT(f.Metrics(), IsEmpty());

  f.history.Update({same_second});
  table = f.history.Stats();
  EXPECT_EQ(table["sda"][0], r1);
  EXPECT_EQ(table["sda"][1], r1);

  f.history.Update({r3});
  table = f.history.Stats();
  EXPECT_EQ(table["sda"][0], r3);
  EXPECT_EQ(table["sda"][1], r1);
  // Elapsed time for disks is in milliseconds, unlike NetTS, which gives whole seconds.
  EXPECT_EQ(f.history.Delta("sda", TS), 1'000u);
  EXPECT_EQ(f.history.Delta("sda", IOReadRequests), 200u);
  EXPECT_EQ(f.history.Delta("sdz", IOReadRequests), 0u);
  EXPECT_EQ(f.Metrics().size(), 8u);
}

// Follows the table through six seconds of readings. A change in the number of devices builds it
// anew with the reading in both slots, which costs one step without rates for the devices that
// stayed. A swap that keeps the number the same is not noticed as a change: the old device stays
// in the table and the new one is added with an empty slot 1.
TEST(DiskHistoryTest, DeviceCountChangeRebuildsTheTable) {
  DiskFixture f;
  auto reading = [](std::initializer_list<std::string_view> devices, int64_t second) {
    std::vector<host::DiskStats> out;
    for (std::string_view d : devices) {
      host::DiskStats c = kStart;
      // Counters grow with the second, so consecutive readings differ by 10 reads and 100 ms busy
      // and no counter falls, which would hide a device for another reason.
      c.read_requests += static_cast<uint64_t>(second) * 10;
      c.msec_total += static_cast<uint64_t>(second) * 100;
      out.push_back(Disk(d, second * 1000, second * 1000, c));
    }
    return out;
  };
  f.history.Update(reading({"sda", "sdb"}, 1));
  f.history.Update(reading({"sda", "sdb"}, 2));
  EXPECT_EQ(TagSet(f.Metrics()), (std::set<std::string>{"device=sda", "device=sdb"}));

  // A disk is plugged in: every device starts afresh, nothing has rates.
  f.history.Update(reading({"sda", "sdb", "sdc"}, 3));
  EXPECT_THAT(f.Metrics(), IsEmpty());
  f.history.Update(reading({"sda", "sdb", "sdc"}, 4));
  EXPECT_EQ(TagSet(f.Metrics()), (std::set<std::string>{"device=sda", "device=sdb", "device=sdc"}));

  // One leaves: it disappears, and again nothing has rates for one step.
  f.history.Update(reading({"sda", "sdc"}, 5));
  DiskStatsTable table = f.history.Stats();
  EXPECT_FALSE(table.contains("sdb"));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_THAT(f.Metrics(), IsEmpty());

  // Same count, one device swapped: the one that left keeps its last pair,
  // the new one waits for a second reading.
  f.history.Update(reading({"sda", "sdd"}, 6));
  table = f.history.Stats();
  EXPECT_EQ(table.size(), 3u);
  ASSERT_TRUE(table.contains("sdc"));
  // The last reading with sdc was the one at second 5, hence 5 * 10 = 50 reads above the start
  // value.
  EXPECT_EQ(table["sdc"][0]->read_requests, kStart.read_requests + 50);
  EXPECT_FALSE(table["sdd"][1]);
  EXPECT_EQ(TagSet(f.Metrics()), (std::set<std::string>{"device=sda"}));
}

// The wall stamps are 1000.1, 1001.1 and 1001.5 s. The third reading brings a second device and so
// a new table, but for sda it lies in a second already stored. Its old pair is carried over as it
// was, so sda goes on reporting, while sdb has one record in both slots and must wait.
TEST(DiskHistoryTest, RebuildKeepsTheStoredPairOfASameSecondReading) {
  DiskFixture f;
  f.history.Update({Disk("sda", 100, 0, kStart)});
  const host::DiskStats newest = Disk("sda", 1'100, 1'000, Plus(kStart, kBusyDelta));
  f.history.Update({newest});
  // sdb arrives in a reading within sda's newest second.
  f.history.Update(
      {Disk("sda", 1'500, 1'400, Plus(newest, kBusyDelta)), Disk("sdb", 1'500, 1'400, kStart)});
  DiskStatsTable table = f.history.Stats();
  EXPECT_EQ(table["sda"][0], newest);
  EXPECT_EQ(table["sda"][1]->read_requests, kStart.read_requests);
  EXPECT_EQ(table["sdb"][0], table["sdb"][1]);
  EXPECT_THAT(TagSet(f.Metrics()), ElementsAre("device=sda"));
}

// Elapsed time is given in full milliseconds, 1999 here, and a pair in the wrong order gives 0
// instead of a negative or wrapped number. Await is (900 + 300) / 300 = 4, and 0 when no request
// completed, which avoids dividing by zero.
TEST(DiskAccessorTest, DifferencesAwaitAndElapsedTime) {
  const host::DiskStats p = Disk("sda", 0, 0, kStart);
  host::DiskStats n = Disk("sda", 1'000, 1'999, Plus(kStart, kBusyDelta));
  EXPECT_EQ(IOReadSectors(n, p), 2048u);
  EXPECT_EQ(IOWriteSectors(n, p), 1000u);
  EXPECT_EQ(IOReadRequests(n, p), 200u);
  EXPECT_EQ(IOWriteRequests(n, p), 100u);
  EXPECT_EQ(IOReadMerged(n, p), 30u);
  EXPECT_EQ(IOWriteMerged(n, p), 40u);
  EXPECT_EQ(IOMsecTotal(n, p), 600u);
  EXPECT_EQ(IOAwait(n, p), 4u);
  EXPECT_EQ(TS(n, p), 1'999u);
  EXPECT_EQ(TS(p, n), 0u);
  EXPECT_EQ(IOAwait(p, p), 0u);  // no request completed
  // Elapsed time comes from the monotonic stamp, whatever the wall clock did.
  n.ts = p.ts - std::chrono::hours(1);
  EXPECT_EQ(TS(n, p), 1'999u);
}

// ---- the agent's samplers and collectors ----

// HostCollectors over a temp host tree, with a configuration of the test's
// own and a fake clock.
struct CollectorsOnTempHost {
  explicit CollectorsOnTempHost(const std::function<void(core::GlobalConfig&)>& edit,
                                std::string release = std::string(support::kFixtureRelease))
      : host(std::move(release)) {
    // The members, the collectors among them, are built before this body runs, so cfg is still
    // null while HostCollectors is constructed. Its configuration callback must not be used until
    // this body has set cfg.
    auto c = std::make_shared<core::GlobalConfig>();
    edit(*c);
    cfg = c;
  }

  support::TempHost host;
  std::shared_ptr<const core::GlobalConfig> cfg;
  support::FakeClock clock;
  metrics::Registry registry;
  // Declared last because it uses the members above it. The callback captures this and reads cfg
  // when called, so a fixture object must not be copied or moved.
  HostCollectors collectors{host.fs(), registry, [this] { return cfg; }, clock};
};

// Only the received bytes of nettest0 vary; the sent bytes stay at 2000, so their difference
// between two readings is 0. The eth9 line is there to be left out by the interface prefixes.
std::string NetDev(int64_t in_bytes) {
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
         "errs drop fifo colls carrier compressed\n"
         "nettest0: " +
         std::to_string(in_bytes) +
         " 10 0 1 0 0 0 0 2000 20 0 0 0 0 0 0\n"
         "  eth9: 100 10 0 0 0 0 0 0 100 10 0 0 0 0 0 0\n";
}

// Goes from files to samples: a speed file of 1000 is stored as 1,000,000,000 bits per second, and
// 500 more bytes over a 10 s step of the fake clock give 50 per second. A failed read returns
// false, logs a line and adds nothing to the history, so the last good pair stays available.
TEST(NetSamplerTest, ReadsWithTheConfiguredPrefixesAndKeepsHistoryOnFailure) {
  CollectorsOnTempHost t([](core::GlobalConfig& c) { c.collector.ifaceprefix = {"nettest"}; });
  t.host.Write("sys/class/net/nettest0/speed", "1000\n");
  t.host.Write("proc/net/dev", NetDev(1000));
  ASSERT_TRUE(t.collectors.UpdateIfStats());
  t.clock.Advance(std::chrono::seconds(10));
  t.host.Write("proc/net/dev", NetDev(1500));
  ASSERT_TRUE(t.collectors.UpdateIfStats());

  const NetHistory& history = t.collectors.net_history();
  NetIfTable table = history.Stats();
  EXPECT_FALSE(table.contains("eth9"));
  ASSERT_TRUE(table.contains("nettest0"));
  ASSERT_TRUE(table["nettest0"][1]);
  EXPECT_EQ(table["nettest0"][0]->speed_bits, 1'000'000'000);
  EXPECT_EQ(history.Delta("nettest0", NetInBytes), 500);
  EXPECT_EQ(history.Delta("nettest0", NetOutBytes), 0);
  EXPECT_EQ(history.Delta("nettest0", NetTS), 10);  // stamped by the collectors' clock
  EXPECT_EQ(history.InPercent(125'000'000, "nettest0"), 100);
  EXPECT_EQ(history.OutPercent(12'500'000, "nettest0"), 10);
  auto samples = t.collectors.NetMetrics();
  ASSERT_TRUE(samples.has_value());
  EXPECT_DOUBLE_EQ(ValueOf(*samples, "sys.host.net.in.bytes", "iface=nettest0"), 50);
  EXPECT_DOUBLE_EQ(t.collectors.gauges().net.net_in_bytes.WithLabelValues({"nettest0"}).Value(),
                   50);

  t.host.Remove("proc/net/dev");
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  EXPECT_FALSE(t.collectors.UpdateIfStats());
  EXPECT_TRUE(log.WaitFor(mark, "[funcs][UpdateIfStats] collect iface stats failed: "));
  EXPECT_EQ(history.Stats(), table);
}

// Only the read count of sdtest varies. The sdidle line is all zeros, which makes the reader leave
// that device out before a list pattern is applied.
std::string DiskStatsText(uint64_t reads) {
  // 20 fields, as kernels from 5.5 on write them.
  return "   8       0 sdtest " + std::to_string(reads) +
         " 10 4000 300 200 20 3000 100 0 500 800 0 0 0 0 0 0\n"
         "   8      16 sdidle 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(DiskSamplerTest, StampsReadingsAndKeepsHistoryOnFailure) {
  CollectorsOnTempHost t(
      [](core::GlobalConfig& c) {
        c.collector.disk_device_whitelist.clear();
        c.collector.disk_device_blacklist.clear();
      },
      "5.10.0-test");
  // Moves the monotonic clock off its start, because a steady_ts at the epoch means that the stamp
  // is unset.
  t.clock.Advance(std::chrono::seconds(100));
  t.clock.SetWall(1'700'000'000);

  t.host.Write("proc/diskstats", DiskStatsText(1000));
  ASSERT_TRUE(t.collectors.UpdateDiskStats());
  const DiskHistory& history = t.collectors.disk_history();
  DiskStatsTable table = history.Stats();
  ASSERT_TRUE(table.contains("sdtest"));
  EXPECT_FALSE(table.contains("sdidle"));  // never read from: not listed
  EXPECT_EQ(table["sdtest"][0]->steady_ts, t.clock.SteadyNow());
  EXPECT_EQ(table["sdtest"][0]->ts, t.clock.WallNow());
  EXPECT_EQ(table["sdtest"][0]->read_requests, 1000u);

  // An empty whitelist reports no device: no list at all.
  EXPECT_FALSE(t.collectors.IOStatsMetrics());

  // The sampler keeps the file open, so the failed reading is one that does not parse (the same
  // file rewritten in place).
  t.host.Write("proc/diskstats", "x 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n");
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  // The line has the full 20 fields, but x stands where a number belongs. The reading fails as a
  // whole, and the table compared below is the one stored before it.
  EXPECT_FALSE(t.collectors.UpdateDiskStats());
  EXPECT_TRUE(log.WaitFor(mark, "[func][UpdateDiskStats] collect disk stats failed: "));
  EXPECT_EQ(history.Stats(), table);
  EXPECT_EQ(history.Delta("nosuchdisk", IOReadRequests), 0u);
}

// The reads grow by 400 in 2 s, so the sample and the gauge both show 200 per second. This covers
// the path from the configured patterns to IOStatsMetrics, not just the lists passed by hand.
TEST(DiskSamplerTest, CollectorUsesTheConfiguredDeviceLists) {
  CollectorsOnTempHost t([](core::GlobalConfig& c) {
    c.collector.disk_device_whitelist = {"^sd"};
    c.collector.disk_device_blacklist = {"idle$"};
  });
  t.clock.Advance(std::chrono::seconds(100));
  t.host.Write("proc/diskstats", DiskStatsText(1000));
  ASSERT_TRUE(t.collectors.UpdateDiskStats());
  t.clock.Advance(std::chrono::seconds(2));
  t.host.Write("proc/diskstats", DiskStatsText(1400));
  ASSERT_TRUE(t.collectors.UpdateDiskStats());
  auto samples = t.collectors.IOStatsMetrics();
  ASSERT_TRUE(samples.has_value());
  EXPECT_THAT(TagSet(*samples), ElementsAre("device=sdtest"));
  EXPECT_DOUBLE_EQ(ValueOf(*samples, "sys.host.disk.io.read.requests", "device=sdtest"), 200);
  EXPECT_DOUBLE_EQ(
      t.collectors.gauges().disk_io.disk_io_read_requests.WithLabelValues({"sdtest"}).Value(), 200);
}

// The one-second loop runs on a whole-second grid, but each read comes a little after its due
// time: a read that came 2 ms late followed by one 1 ms late is 999 ms apart, which is no whole
// second. Stamped with their due times, both histories always hold a window to divide by.
TEST(SamplerStampTest, ReadingsStampedWithTheirDueTimesAlwaysYieldRates) {
  CollectorsOnTempHost t([](core::GlobalConfig& c) {
    c.collector.ifaceprefix = {"nettest"};
    c.collector.disk_device_whitelist = {"^sd"};
    c.collector.disk_device_blacklist.clear();
  });
  t.clock.Advance(std::chrono::seconds(100));
  t.clock.SetWall(1'700'000'000);
  t.host.Write("sys/class/net/nettest0/speed", "1000\n");
  const core::SteadyTime first_due = t.clock.SteadyNow();
  for (int step = 0; step < 6; ++step) {
    // By the read times the five windows would be 999, 999, 1002, 999 and 999 ms, and those of 999
    // ms would give no rates. The due times are exactly 1000 ms apart, so each step yields 100
    // reads and 500 bytes per second.
    const core::SteadyTime due = first_due + std::chrono::seconds(step);
    // Late by 3, 2, 1, 3, 2, 1 ms: every other window is under a second by the read times.
    t.clock.Advance(due + milliseconds(3 - step % 3) - t.clock.SteadyNow());
    t.host.Write("proc/diskstats", DiskStatsText(1000 + 100 * static_cast<uint64_t>(step)));
    t.host.Write("proc/net/dev", NetDev(1000 + 500 * step));
    ASSERT_TRUE(t.collectors.UpdateDiskStats(due));
    ASSERT_TRUE(t.collectors.UpdateIfStats(due));
    // The first step leaves a single reading in the histories, so there is nothing to compare yet.
    if (step == 0) continue;
    auto disks = t.collectors.IOStatsMetrics();
    ASSERT_TRUE(disks.has_value()) << "step " << step;
    EXPECT_DOUBLE_EQ(ValueOf(*disks, "sys.host.disk.io.read.requests", "device=sdtest"), 100);
    auto nets = t.collectors.NetMetrics();
    ASSERT_TRUE(nets.has_value()) << "step " << step;
    EXPECT_DOUBLE_EQ(ValueOf(*nets, "sys.host.net.in.bytes", "iface=nettest0"), 500);
  }
}

// ---- concurrency ----

TEST(NetIoConcurrencyTest, SamplersAndCollectorsOnTwoThreads) {
  // One thread updates both histories while the other computes samples and copies the disk table,
  // so Update, Metrics and Stats must be able to overlap. The collector thread checks only the
  // start of the tags, because how far the updates have come at that moment is not known.
  NetFixture net;
  DiskFixture disk;
  std::atomic<bool> done{false};
  std::thread collector([&] {
    while (!done.load()) {
      for (const sample::MetricValue& mv : net.Metrics()) EXPECT_EQ(mv.tags.substr(0, 6), "iface=");
      for (const sample::MetricValue& mv : disk.Metrics())
        EXPECT_EQ(mv.tags.substr(0, 7), "device=");
      (void)disk.history.Stats();
    }
  });
  for (int64_t step = 1; step <= 2000; ++step) {
    net.history.Update({If("eth0", step * 1000, {.in_bytes = step * 100, .in_packets = step}),
                        If("eth1", step * 1000, {.in_bytes = step, .in_packets = step})});
    host::DiskStats c = kStart;
    c.read_requests += static_cast<uint64_t>(step);
    std::vector<host::DiskStats> reading{Disk("sda", step * 1000, step * 1000, c)};
    // sdb is present in one step out of three, so the number of devices keeps changing and the
    // table is rebuilt again and again while the other thread reads it.
    if (step % 3 == 0) reading.push_back(Disk("sdb", step * 1000, step * 1000, c));
    disk.history.Update(reading);
  }
  done.store(true);
  // The thread uses the fixtures by reference and must end before they go out of scope. Checks
  // ahead of the join have to be non-fatal: returning with the thread still joinable would end the
  // process through std::terminate.
  collector.join();
  EXPECT_EQ(net.history.Delta("eth0", NetInBytes), 100);
  // Two interfaces with twelve samples each; the last two steps are one second apart and both have
  // packets.
  EXPECT_EQ(net.Metrics().size(), 24u);
}

}  // namespace
}  // namespace collect
