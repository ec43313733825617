/*
 * Checks how host readings become metric samples and gauges. Most tests hand a parsed reading, or
 * an error in its place, to a collector body such as MemMetricsFrom and compare the returned list
 * with the gauges it set; the last two run HostCollectors over temporary host trees. A reading
 * that fails must give no list, and usually an error line too. The log capture is shared by the
 * whole process, so a test takes a mark before the call and looks only at what was logged after
 * it. Disk tests go through a StatfsGuard over a fake statfs, so a hung mount can be staged and
 * released on demand.
 */
#include "collect/sys_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collect/host_collectors.h"
#include "core/config.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/samples.h"
#include "support/temp_dir.h"

namespace collect {
namespace {

using support::HasLogLine;
using support::LogCapture;
using support::Names;
using support::TempDir;
using support::ValueOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The agent log goes to the capture before any test writes a line.
const bool kLogCaptured = LogCapture::FromStart();

// Gauges on a registry of their own, so tests do not see each other.
struct CollectorsFixture {
  // Sits in the base so that it is built before the gauges that Fixture attaches to it, and
  // destroyed after them.
  metrics::Registry registry;
  // Renders into a fresh string, so two calls can be compared as the state before and after a run.
  std::string Render() {
    std::string out;
    registry.Render(out);
    return out;
  }
};
// With the host collectors' gauges, for the collector bodies that take them.
struct Fixture : CollectorsFixture {
  // Tests that build a HostCollectors use the base alone, since that object brings its own gauges
  // for the same registry.
  HostGauges gauges{registry};
};

// ---- memory ----

struct MemCase {
  // Shown by SCOPED_TRACE when a check in the loop fails, to tell which row it was.
  std::string name;
  // Fields a row leaves out keep their defaults, which is how a missing meminfo line is expressed.
  host::Mem mem;
  // used, free, swap used, swap free, free %, used %, swap free %, swap used %
  std::vector<double> want;
};

// Runs the table below through MemMetricsFrom. The order of the samples is part of the contract,
// so names and values are compared as whole lists.
TEST(MemMetricsTest, SamplesInOrder) {
  // Row one: free is 1000 + 200 + 300 = 1500, used 4000 - 1500 = 2500, free percent 1500 / 4000 =
  // 37.5. Row two: the 3000 available is taken although the sum would be 600. Row three: 1 of 3
  // becomes 33.3 and 2 of 3 becomes 66.7. Row four: with a total of 0, used and the percentages
  // are 0 while free is still reported as 100. Rows without swap expect 0 for its percentages, not
  // the NaN that 0 / 0 would give.
  const std::vector<MemCase> cases = {
      {"no MemAvailable: free is MemFree + Buffers + Cached",
       {.buffers = 200, .cached = 300, .mem_total = 4000, .mem_free = 1000},
       {2500, 1500, 0, 0, 37.5, 62.5, 0, 0}},
      {"MemAvailable wins over the sum, swap in use",
       {.buffers = 200,
        .cached = 300,
        .mem_total = 4000,
        .mem_free = 100,
        .mem_available = 3000,
        .swap_total = 2000,
        .swap_used = 1500,
        .swap_free = 500},
       {1000, 3000, 1500, 500, 75, 25, 25, 75}},
      {"percentages keep one decimal",
       {.mem_total = 3, .mem_available = 1, .swap_total = 3, .swap_used = 2, .swap_free = 1},
       {2, 1, 2, 1, 33.3, 66.7, 33.3, 66.7}},
      {"no MemTotal: nothing used instead of a wrapped difference",
       {.mem_free = 100},
       {0, 100, 0, 0, 0, 0, 0, 0}},
  };
  // A new Fixture for each row keeps a gauge value set by one row from satisfying the checks of
  // the next.
  for (const MemCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto got = MemMetricsFrom(c.mem, f.gauges.mem);
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(Names(*got), ElementsAreArray({
                                 "sys.host.memory.used",
                                 "sys.host.memory.free",
                                 "sys.host.memory.swap.used",
                                 "sys.host.memory.swap.free",
                                 "sys.host.memory.free.percent",
                                 "sys.host.memory.used.percent",
                                 "sys.host.memory.swap.free.percent",
                                 "sys.host.memory.swap.used.percent",
                             }));
    // Collected in list order, so that one comparison covers value and position together.
    std::vector<double> values;
    for (const sample::MetricValue& mv : *got) {
      values.push_back(mv.value);
      EXPECT_EQ(mv.tags, "");
      EXPECT_EQ(mv.metric_type, "gauge");
    }
    // Exact comparison: a rounded sample must be the very double that the literal 33.3 or 66.7
    // stands for.
    EXPECT_EQ(values, c.want);
    // Indexes 0, 1, 4 and 5 of the wanted list are used, free, free percent and used percent. The
    // percentage gauges hold the rounded figure here (33.3 in the third row), unlike the load and
    // disk gauges further down.
    EXPECT_EQ(f.gauges.mem.memory_used.Value(), c.want[0]);
    EXPECT_EQ(f.gauges.mem.memory_free.Value(), c.want[1]);
    EXPECT_EQ(f.gauges.mem.memory_free_percent.Value(), c.want[4]);
    EXPECT_EQ(f.gauges.mem.memory_used_percent.Value(), c.want[5]);
  }
}

// Building the gauges does not make them visible: they appear in the rendered text after the first
// reading that succeeds, so a host without readable memory info exports no misleading zeros.
TEST(MemMetricsTest, GaugesRegisteredByTheFirstSuccessfulRun) {
  Fixture f;
  // Taken before the call, so a line logged by an earlier test cannot satisfy the check.
  const size_t mark = LogCapture::Get().Mark();
  EXPECT_FALSE(
      MemMetricsFrom(std::unexpected(std::string("open /proc/meminfo: gone")), f.gauges.mem)
          .has_value());
  EXPECT_TRUE(HasLogLine(LogCapture::Get().Since(mark), "ERROR",
                         "[funcs][MemMetrics] get memory info failed: open /proc/meminfo: gone"));
  // The gauge object already exists in the fixture, yet the failed run must not have put it in the
  // registry.
  EXPECT_THAT(f.Render(), Not(HasSubstr("sys_host_memory_used")));

  // Used is 4000 - 1000 = 3000 and free percent is 1000 / 4000 = 25.
  ASSERT_TRUE(MemMetricsFrom(host::Mem{.mem_total = 4000, .mem_available = 1000}, f.gauges.mem)
                  .has_value());
  EXPECT_THAT(f.Render(), HasSubstr("sys_host_memory_used 3000\n"));
  EXPECT_THAT(f.Render(), HasSubstr("sys_host_memory_free_percent 25\n"));
  // A second run updates the values; the gauges stay registered once.
  ASSERT_TRUE(MemMetricsFrom(host::Mem{.mem_total = 4000, .mem_available = 2000}, f.gauges.mem)
                  .has_value());
  // Used is now 4000 - 2000 = 2000. Searching from the front and from the back must land on the
  // same TYPE line; a second registration would show as two different positions.
  const std::string text = f.Render();
  EXPECT_THAT(text, HasSubstr("sys_host_memory_used 2000\n"));
  EXPECT_EQ(text.find("# TYPE sys_host_memory_used gauge"),
            text.rfind("# TYPE sys_host_memory_used gauge"));
}

// ---- load ----

TEST(LoadAvgMetricsTest, SamplesAndGauges) {
  // The readings 0.52, 1.5 and 12 are chosen so that just the first changes when cut to one
  // decimal, which tells a sample from a gauge.
  Fixture f;
  auto got = LoadAvgMetricsFrom(host::Loadavg{0.52, 1.5, 12}, f.gauges.load);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Names(*got), ElementsAreArray({"sys.host.loadavg1min", "sys.host.loadavg5min",
                                             "sys.host.loadavg15min"}));
  EXPECT_EQ((*got)[0].value, 0.5);  // samples keep one decimal
  EXPECT_EQ((*got)[1].value, 1.5);
  EXPECT_EQ((*got)[2].value, 12);
  for (const sample::MetricValue& mv : *got) EXPECT_EQ(mv.tags, "");
  EXPECT_EQ(f.gauges.load.loadavg1min.Value(), 0.52);  // gauges keep the reading
  EXPECT_EQ(f.gauges.load.loadavg5min.Value(), 1.5);
  EXPECT_EQ(f.gauges.load.loadavg15min.Value(), 12);

  // An error in place of the reading gives no list, and its text ends up at the end of the log
  // line.
  const size_t mark = LogCapture::Get().Mark();
  EXPECT_FALSE(
      LoadAvgMetricsFrom(std::unexpected(std::string("bad loadavg")), f.gauges.load).has_value());
  EXPECT_TRUE(HasLogLine(LogCapture::Get().Since(mark), "ERROR",
                         "[funcs][LoadAvgMetrics] get loadavg failed: bad loadavg"));
}

// ---- file systems ----

// statfs answers by mount point; "/hung" waits for `release`.
struct FakeStatfs {
  // A mount point without an entry answers with an error. The map is read without the lock, so
  // tests fill it before the first call through a guard and leave it alone afterwards.
  std::map<std::string, host::FsStat> answers;
  // One count_down opens the latch for good: the waiting call goes on, and later calls for "/hung"
  // pass straight through.
  std::latch release{1};
  std::mutex mu;  // guards calls
  std::map<std::string, int> calls;

  // Gives 0 for a mount point that was not asked, since operator[] inserts a zero count. Takes the
  // lock because calls may be running on a guard's threads.
  int Calls(const std::string& mp) {
    std::lock_guard lock(mu);
    return calls[mp];
  }
  // The returned function holds a share of the fake, so a call still waiting in the latch finds it
  // alive even after the test has dropped its own pointer.
  static host::StatfsFn Fn(const std::shared_ptr<FakeStatfs>& fs) {
    return [fs](const std::string& mp) -> std::expected<host::FsStat, std::string> {
      {
        // The lock covers the count alone. Holding it across the wait below would block Calls()
        // for as long as "/hung" is stuck. Counting comes first so that a call which has not
        // returned is counted too.
        std::lock_guard lock(fs->mu);
        ++fs->calls[mp];
      }
      if (mp == "/hung") fs->release.wait();
      auto it = fs->answers.find(mp);
      // The same message shape is expected in the log checks, where the device and mount point
      // follow it.
      if (it == fs->answers.end()) {
        return std::unexpected("statfs " + mp + ": No such file or directory");
      }
      return it->second;
    };
  }
};

// 1000 blocks of 4096 bytes, 400 free, 300 for users; 100 inodes, 25 free.
constexpr host::FsStat kDisk{
    .frsize = 4096, .blocks = 1000, .bfree = 400, .bavail = 300, .files = 100, .ffree = 25};

// Mount points stated as they are, as on a host without HOST_ROOT.
const host::HostFs kRealHost{host::HostFs::Roots{}};

// The samples of a file system that has blocks, in the order DfMetricsFrom emits them.
const std::vector<std::string> kBlockNames = {
    "sys.host.disk.df.used", "sys.host.disk.df.free", "sys.host.disk.df.used.percent",
    "sys.host.disk.df.free.percent", "sys.host.disk.fs.ro"};
// These follow the block names for the same mount, and are left out when the file system reports 0
// inodes.
const std::vector<std::string> kInodeNames = {
    "sys.host.disk.inodes.used", "sys.host.disk.inodes.free", "sys.host.disk.inodes.used.percent",
    "sys.host.disk.inodes.free.percent"};

// Metric names of the samples whose tags match exactly, in list order. An empty result means the
// mount contributed nothing.
std::vector<std::string> SamplesOf(const std::vector<sample::MetricValue>& samples,
                                   std::string_view tags) {
  std::vector<std::string> out;
  for (const sample::MetricValue& mv : samples) {
    if (mv.tags == tags) out.push_back(mv.metric);
  }
  return out;
}

// One pass over five mounts with different outcomes: two full disks, one with 0 blocks, one with 0
// inodes and one whose statfs fails. The failing one must not cost the others their samples.
TEST(DfMetricsTest, EntriesInListOrder) {
  auto fs = std::make_shared<FakeStatfs>();
  // "/gone" has no entry on purpose, which makes its statfs fail.
  fs->answers = {
      {"/", kDisk},
      {"/proc", host::FsStat{.frsize = 4096}},  // 0 blocks
      {"/dev/shm",
       host::FsStat{.frsize = 4096, .blocks = 100, .bfree = 100, .bavail = 100}},  // 0 inodes
      {"/data", kDisk},
  };
  // Nothing hangs in this test, so the long limit costs no time and keeps a slow machine from
  // running into it.
  host::StatfsGuard guard(FakeStatfs::Fn(fs), 10s);
  Fixture f;
  // The third field is the read-only mark and comes back as the value of sys.host.disk.fs.ro;
  // "/data" has it set.
  const host::MountList mounts = {
      {"/dev/vda1", "/", "0"},     {"proc", "/proc", "0"},      {"tmpfs", "/dev/shm", "0"},
      {"/dev/gone", "/gone", "0"}, {"/dev/vdb1", "/data", "1"},
  };
  const size_t mark = LogCapture::Get().Mark();
  auto got = DfMetricsFrom(kRealHost, mounts, guard, f.gauges.df);
  ASSERT_TRUE(got.has_value());

  std::vector<std::string> full = kBlockNames;
  full.insert(full.end(), kInodeNames.begin(), kInodeNames.end());
  const std::string root = "device=/dev/vda1,mount=/";
  const std::string data = "device=/dev/vdb1,mount=/data";
  const std::string shm = "device=tmpfs,mount=/dev/shm";
  // Built as name plus tags so that the order within a mount and between mounts is checked at
  // once: 9 for "/", 5 for "/dev/shm" and 9 for "/data", 23 in all.
  std::vector<std::string> want_order;
  for (const std::string& tags : {root, shm, data}) {
    const auto& names = tags == shm ? kBlockNames : full;
    for (const std::string& n : names) want_order.push_back(n + " " + tags);
  }
  std::vector<std::string> got_order;
  for (const sample::MetricValue& mv : *got) got_order.push_back(mv.metric + " " + mv.tags);
  EXPECT_EQ(got_order, want_order);
  // With 0 blocks there is nothing to measure, so the mount is left out altogether.
  EXPECT_TRUE(SamplesOf(*got, "device=proc,mount=/proc").empty());

  // Used is blocks - bfree = 600 blocks, while free is bavail = 300 blocks. The 100 blocks that
  // are free but not for users count in neither, so the percentages are taken of 900: 600 / 900 =
  // 66.7 and 300 / 900 = 33.3. Inodes have no such share: 100 - 25 = 75 used.
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.df.used", root), 600 * 4096);
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.df.free", root), 300 * 4096);
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.df.used.percent", root), 66.7);
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.df.free.percent", root), 33.3);
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.fs.ro", root), 0);
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.fs.ro", data), 1);
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.inodes.used", root), 75);
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.inodes.free", root), 25);
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.inodes.used.percent", root), 75);
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.inodes.free.percent", root), 25);

  // The line ends with the device and the mount point, which tells which entry of the list failed.
  EXPECT_TRUE(HasLogLine(LogCapture::Get().Since(mark), "ERROR",
                         "[funcs][DfMetrics] collect disk capacity failed: statfs /gone: No such "
                         "file or directory /dev/gone /gone"));

  // Gauges for the file systems with inodes only, percentages unrounded.
  EXPECT_EQ(f.gauges.df.disk_df_free.WithLabelValues({"/dev/vda1", "/"}).Value(), 300 * 4096);
  EXPECT_EQ(f.gauges.df.disk_df_used.WithLabelValues({"/dev/vda1", "/"}).Value(), 600 * 4096);
  // 66.666..., where the sample above says 66.7. EXPECT_DOUBLE_EQ allows for the last bits of the
  // division.
  EXPECT_DOUBLE_EQ(f.gauges.df.disk_df_used_percent.WithLabelValues({"/dev/vda1", "/"}).Value(),
                   600.0 * 100 / 900);
  EXPECT_EQ(f.gauges.df.disk_inodes_used_percent.WithLabelValues({"/dev/vdb1", "/data"}).Value(),
            75);
  EXPECT_EQ(f.gauges.df.disk_inodes_free.WithLabelValues({"/dev/vdb1", "/data"}).Value(), 25);
  // "/dev/shm" gave five samples above but must set no gauge, as it has no inodes.
  const std::string text = f.Render();
  EXPECT_THAT(text, HasSubstr("sys_host_disk_df_free{device=\"/dev/vda1\",mount=\"/\"}"));
  EXPECT_THAT(text, Not(HasSubstr("mount=\"/dev/shm\"")));
  EXPECT_THAT(text, Not(HasSubstr("mount=\"/proc\"")));
}

// A mount point with a blank is measured at its path and named as the mounts file writes it.
TEST(DfMetricsTest, EscapedMountPointIsMeasuredAtItsPath) {
  // The fake knows just the decoded path. If \040, the octal escape for a blank, were passed on as
  // written, statfs would fail and there would be no list.
  auto fs = std::make_shared<FakeStatfs>();
  fs->answers = {{"/mnt/my disk", kDisk}};
  host::StatfsGuard guard(FakeStatfs::Fn(fs), 10s);
  Fixture f;
  auto got = DfMetricsFrom(kRealHost, host::MountList{{"/dev/vdc1", R"(/mnt/my\040disk)", "0"}},
                           guard, f.gauges.df);
  ASSERT_TRUE(got.has_value());
  // The tag keeps the escaped spelling, so the raw string here holds a real backslash.
  EXPECT_EQ(ValueOf(*got, "sys.host.disk.df.used", R"(device=/dev/vdc1,mount=/mnt/my\040disk)"),
            600 * 4096);
}

// "Nothing measured" is told by the absence of a list, not by an empty one. It holds for an empty
// mount table, for a table whose entries have 0 blocks or fail, and for a table that could not be
// read.
TEST(DfMetricsTest, NoListWhenNothingWasMeasured) {
  auto fs = std::make_shared<FakeStatfs>();
  fs->answers = {{"/proc", host::FsStat{.frsize = 4096}}};
  host::StatfsGuard guard(FakeStatfs::Fn(fs), 10s);
  Fixture f;
  EXPECT_FALSE(DfMetricsFrom(kRealHost, host::MountList{}, guard, f.gauges.df).has_value());
  EXPECT_FALSE(DfMetricsFrom(kRealHost,
                             host::MountList{{"proc", "/proc", "0"}, {"/dev/x", "/gone", "0"}},
                             guard, f.gauges.df)
                   .has_value());

  const size_t mark = LogCapture::Get().Mark();
  EXPECT_FALSE(DfMetricsFrom(kRealHost, std::unexpected(std::string("open /proc/mounts: denied")),
                             guard, f.gauges.df)
                   .has_value());
  EXPECT_TRUE(HasLogLine(LogCapture::Get().Since(mark), "ERROR",
                         "[funcs][DfMetrics] get disk mount point failed: open /proc/mounts: "
                         "denied"));
}

// Three passes over the same mounts with one guard: the first runs into the time limit, the second
// is refused at once, the third succeeds after the release. The guard must be the same object
// throughout, since it remembers which mount is stuck.
TEST(DfMetricsTest, HungMountIsSkippedWithoutStallingTheOthers) {
  auto fs = std::make_shared<FakeStatfs>();
  fs->answers = {{"/", kDisk}, {"/hung", kDisk}, {"/data", kDisk}};
  Fixture f;
  const host::MountList mounts = {
      {"/dev/vda1", "/", "0"}, {"nfs:/export", "/hung", "0"}, {"/dev/vdb1", "/data", "0"}};
  const std::string hung_tags = "device=nfs:/export,mount=/hung";
  {
    // Short, because the first pass waits this long for "/hung" before it goes on to "/data".
    host::StatfsGuard guard(FakeStatfs::Fn(fs), 100ms);

    size_t mark = LogCapture::Get().Mark();
    auto first = DfMetricsFrom(kRealHost, mounts, guard, f.gauges.df);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 18u);  // "/" and "/data", nine samples each
    EXPECT_TRUE(SamplesOf(*first, hung_tags).empty());
    EXPECT_TRUE(HasLogLine(LogCapture::Get().Since(mark), "ERROR",
                           "[funcs][DfMetrics] collect disk capacity failed: statfs /hung: no "
                           "answer within 100 ms nfs:/export /hung"));

    // Still stuck on the next tick: skipped at once, no second call piles up.
    mark = LogCapture::Get().Mark();
    // The two disks that answer give 18 samples again, and the log line differs from the first
    // pass: skipped, instead of no answer in time.
    auto second = DfMetricsFrom(kRealHost, mounts, guard, f.gauges.df);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->size(), 18u);
    EXPECT_EQ(fs->Calls("/hung"), 1);
    EXPECT_TRUE(HasLogLine(LogCapture::Get().Since(mark), "ERROR",
                           "[funcs][DfMetrics] collect disk capacity failed: statfs /hung: "
                           "skipped, an earlier call has not returned nfs:/export /hung"));

    // Once the mount answers it is read again.
    fs->release.count_down();
    // The released call returns on another thread. Without this wait the third pass could come too
    // early, find the mount still stuck and skip it.
    ASSERT_TRUE(guard.WaitStuck(10s));
    auto third = DfMetricsFrom(kRealHost, mounts, guard, f.gauges.df);
    ASSERT_TRUE(third.has_value());
    // Three mounts with nine samples each. The hung one needs a second statfs call, as the answer
    // of the late first call is not used for a tick.
    EXPECT_EQ(third->size(), 27u);
    EXPECT_EQ(SamplesOf(*third, hung_tags).size(), 9u);
    EXPECT_EQ(fs->Calls("/hung"), 2);
  }
}

// ---- open files ----

struct OpenFileCase {
  std::string name;
  std::optional<std::string> file_nr, file_max, limits;  // nullopt: no such file
  // nullopt: no list is expected, and the log is checked instead.
  std::optional<std::vector<double>> want;               // used, percent, max
  std::string log;                                       // the error line, when no list
};

// Covers where sys.host.open.file.max comes from and how a missing or malformed source ends the
// collection with its own log message.
TEST(OpenFileNumTest, Table) {
  const std::string kNr = "3000\t0\t9223372036854775807\n";
  const std::string kMax = "1000000\n";
  // The maximum is the lower of file-max and the hard nofile limit for "*": 1000000 against 65535
  // gives 65535, against 2000000 gives 1000000. Lines that are commented out or name one user,
  // such as root, do not count. A limit that is not a number, "unlimited" included, gives no list.
  // A missing file-max fails on reading, whereas a blank first line gets as far as the number
  // parser and fails there.
  const std::vector<OpenFileCase> cases = {
      {"no qualifying limit: the global maximum", kNr, kMax,
       "# * hard nofile 65535\nroot hard nofile 1024\n", std::vector<double>{3000, 0, 1000000}, ""},
      {"the hard limit for every user is lower", kNr, kMax, "* hard nofile 65535\n",
       std::vector<double>{3000, 0, 65535}, ""},
      {"the global maximum is lower", "600000 0 1\n", kMax, "* hard nofile 2000000\n",
       std::vector<double>{600000, 0.6, 1000000}, ""},
      {"unlimited", kNr, kMax, "* hard nofile unlimited\n", std::nullopt,
       "[funcs][OpenFileNum] open file max local ParseFloat error: parsing \"unlimited\": "
       "invalid syntax"},
      {"no limits file", kNr, kMax, std::nullopt, std::nullopt,
       "[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: "},
      {"no file-nr", std::nullopt, kMax, "", std::nullopt,
       "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: "},
      {"empty file-nr", "", kMax, "", std::nullopt,
       "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode"},
      {"file-nr not a number", "lots 0 0\n", kMax, "", std::nullopt,
       "[funcs][OpenFileNum] open file used ParseFloat error: parsing \"lots\": invalid syntax"},
      {"no file-max", kNr, std::nullopt, "", std::nullopt,
       "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: "},
      {"file-max blank line", kNr, "\n", "", std::nullopt,
       "[funcs][OpenFileNum] open file max global ParseFloat error: parsing \"\": invalid syntax"},
  };
  for (const OpenFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, so that a file written for one row cannot stand in for one that the
    // next row leaves out.
    support::TempHost dir;
    if (c.file_nr) dir.Write("proc/sys/fs/file-nr", *c.file_nr);
    if (c.file_max) dir.Write("proc/sys/fs/file-max", *c.file_max);
    if (c.limits) dir.Write("etc/security/limits.conf", *c.limits);

    const size_t mark = LogCapture::Get().Mark();
    auto got = OpenFileNumFrom(dir.fs());
    // Matched as a substring, because several expected messages stop at "err: ", where the
    // system's own error text begins.
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      EXPECT_THAT(LogCapture::Get().Since(mark), HasSubstr("[ERROR]"));
      EXPECT_THAT(LogCapture::Get().Since(mark), HasSubstr(c.log));
      // There is no list in this row, so the dereferences below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(Names(*got),
                ElementsAreArray({"sys.host.open.file.used", "sys.host.open.file.used.percent",
                                  "sys.host.open.file.max"}));
    std::vector<double> values;
    for (const sample::MetricValue& mv : *got) {
      values.push_back(mv.value);
      EXPECT_EQ(mv.tags, "");
    }
    EXPECT_EQ(values, *c.want);
  }
}

// ---- the collectors on host trees ----

TEST(SysMetricsTest, CollectorsReadTheirHost) {
  support::TempHost dir;
  // No MemAvailable line, so free is the sum 1000 + 200 + 300 = 1500 and used is 2500. The figures
  // stay in the kB of the file.
  dir.Write("proc/meminfo",
            "MemTotal:        4000 kB\nMemFree:         1000 kB\nBuffers:          200 kB\n"
            "Cached:           300 kB\nSwapTotal:          0 kB\nSwapFree:           0 kB\n");
  dir.Write("proc/loadavg", "0.25 0.50 1.75 2/345 6789\n");
  dir.Write("proc/sys/fs/file-nr", "3000\t0\t9223372036854775807\n");
  dir.Write("proc/sys/fs/file-max", "1000000\n");
  dir.Write("etc/security/limits.conf", "* hard nofile 65535\n");
  // Three entries with different ends: a real "/" that is measured, "/proc" with its 0 blocks, and
  // a path that does not exist.
  dir.Write("proc/mounts",
            "/dev/root / ext4 rw,relatime 0 0\nproc /proc proc rw,nosuid 0 0\n"
            "/dev/nothere /no/such/mount/point ext4 ro,relatime 0 0\n");
  // The file-system filters come from the configuration; a real statfs of "/".
  auto cfg = std::make_shared<core::GlobalConfig>();
  // proc is let through so that its missing samples below come from the measurement and not from
  // this filter.
  cfg->collector.fs_type_whitelist = {"^ext4$", "^proc$"};
  CollectorsFixture f;
  support::FakeClock clock;
  // Read at each collection: a later configuration reaches the next one.
  HostCollectors collectors(
      dir.fs(), f.registry, [&cfg]() -> std::shared_ptr<const core::GlobalConfig> { return cfg; },
      clock);

  auto mem = collectors.MemMetrics();
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(ValueOf(*mem, "sys.host.memory.used"), 2500);
  EXPECT_EQ(ValueOf(*mem, "sys.host.memory.free.percent"), 37.5);
  EXPECT_EQ(collectors.gauges().mem.memory_used.Value(), 2500);
  EXPECT_THAT(f.Render(), HasSubstr("sys_host_memory_used 2500\n"));

  auto load = collectors.LoadAvgMetrics();
  ASSERT_TRUE(load.has_value());
  // The sample is rounded from 1.75 to 1.8, while the gauge keeps 1.75.
  EXPECT_EQ(ValueOf(*load, "sys.host.loadavg15min"), 1.8);
  EXPECT_EQ(collectors.gauges().load.loadavg15min.Value(), 1.75);

  auto files = collectors.OpenFileNum();
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(ValueOf(*files, "sys.host.open.file.max"), 65535);

  const size_t mark = LogCapture::Get().Mark();
  auto df = collectors.DfMetrics();
  ASSERT_TRUE(df.has_value());
  // Taken from the machine that runs the test, so its "/" has to report inodes as well as blocks.
  // The values are unknown, which is why the checks below just ask for more than 0.
  EXPECT_THAT(SamplesOf(*df, "device=/dev/root,mount=/"), ElementsAreArray({
                                                              "sys.host.disk.df.used",
                                                              "sys.host.disk.df.free",
                                                              "sys.host.disk.df.used.percent",
                                                              "sys.host.disk.df.free.percent",
                                                              "sys.host.disk.fs.ro",
                                                              "sys.host.disk.inodes.used",
                                                              "sys.host.disk.inodes.free",
                                                              "sys.host.disk.inodes.used.percent",
                                                              "sys.host.disk.inodes.free.percent",
                                                          }));
  EXPECT_GT(ValueOf(*df, "sys.host.disk.df.free", "device=/dev/root,mount=/"), 0);
  EXPECT_GT(collectors.gauges().df.disk_df_free.WithLabelValues({"/dev/root", "/"}).Value(), 0);
  EXPECT_TRUE(SamplesOf(*df, "device=proc,mount=/proc").empty());
  EXPECT_THAT(LogCapture::Get().Since(mark),
              HasSubstr("[funcs][DfMetrics] collect disk capacity failed: statfs "
                        "/no/such/mount/point: "));
  // No whitelist: no mount passes now.
  cfg = std::make_shared<core::GlobalConfig>();
  // An empty whitelist lets nothing through, and no measured mount means no list.
  EXPECT_FALSE(collectors.DfMetrics().has_value());
  cfg = std::make_shared<core::GlobalConfig>();
  cfg->collector.fs_type_whitelist = {"^ext4$"};
  ASSERT_TRUE(collectors.DfMetrics().has_value());  // the gauges found again in the cache

  // The same object collected from these files a moment ago. It must now fail, which shows that
  // the files are read anew and old values are not handed out again.
  dir.Remove("proc");
  dir.Remove("etc");
  EXPECT_FALSE(collectors.MemMetrics().has_value());
  EXPECT_FALSE(collectors.LoadAvgMetrics().has_value());
  EXPECT_FALSE(collectors.DfMetrics().has_value());
  EXPECT_FALSE(collectors.OpenFileNum().has_value());
}

// A container given the host's trees: the mounts are the host's (its init's table, not the
// agent's own), each asked with statfs under HOST_ROOT, and the samples name the host's mount
// points.
TEST(SysMetricsTest, DfMetricsOfTheHostSeenFromAContainer) {
  support::TempHost dir;
  // The table that must not be used. overlay is in the whitelist below, so its samples would
  // appear if this file were read.
  dir.Write("proc/mounts", "overlay / overlay rw,relatime 0 0\n");
  dir.Write("proc/1/mounts",
            "/dev/fx1 / ext4 rw,relatime 0 0\n"
            "/dev/fx2 /telvar3-fixture-data xfs ro,relatime 0 0\n"
            "/dev/fx3 /telvar3-fixture-gone ext4 rw,relatime 0 0\n");
  // The third mount point gets no directory, so its statfs fails.
  dir.Mkdir("telvar3-fixture-data");
  // HOST_ROOT ends in a slash on purpose: the paths asked below must be joined with a single
  // slash, and "/" must become the root itself without a trailing one.
  const std::map<std::string, std::string> env = {{"HOST_PROC", dir.root() + "/proc"},
                                                  {"HOST_ROOT", dir.root() + "/"}};
  // The variables come from the map, so the environment of the test process plays no part.
  const host::HostFs fs =
      host::HostFs::FromLookup(support::EnvFrom(env), std::string(support::kFixtureRelease));
  auto cfg = std::make_shared<core::GlobalConfig>();
  cfg->collector.fs_type_whitelist = {"^(ext4|xfs|overlay)$"};
  CollectorsFixture f;
  support::FakeClock clock;
  auto asked = std::make_shared<std::vector<std::string>>();
  // Records the path and then asks the real system, so the test sees both where statfs was pointed
  // and what came of it.
  HostCollectors collectors(
      fs, f.registry, [&cfg]() -> std::shared_ptr<const core::GlobalConfig> { return cfg; }, clock,
      [asked](const std::string& path) {
        asked->push_back(path);
        return host::SystemStatfs(path);
      });

  const size_t mark = LogCapture::Get().Mark();
  auto df = collectors.DfMetrics();
  ASSERT_TRUE(df.has_value());
  // Exact list: one call per entry of the init's table, in its order, with nothing asked for the
  // overlay mount.
  EXPECT_THAT(*asked, ElementsAreArray({dir.root(), dir.root() + "/telvar3-fixture-data",
                                        dir.root() + "/telvar3-fixture-gone"}));
  const std::string root_tags = "device=/dev/fx1,mount=/";
  const std::string data_tags = "device=/dev/fx2,mount=/telvar3-fixture-data";
  for (const std::string& tags : {root_tags, data_tags}) {
    const std::vector<std::string> got = SamplesOf(*df, tags);
    // Guards the begin() + 5 below, which would run past the end of a shorter list. Inode samples
    // are not required, since the file system holding the temporary directory may report none.
    ASSERT_GE(got.size(), kBlockNames.size()) << tags;
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), kBlockNames) << tags;
  }
  EXPECT_GT(ValueOf(*df, "sys.host.disk.df.free", data_tags), 0);
  // The mark comes from the "ro" option in the table: the directory that is really measured was
  // writable a moment ago.
  EXPECT_EQ(ValueOf(*df, "sys.host.disk.fs.ro", data_tags), 1);
  EXPECT_TRUE(SamplesOf(*df, "device=overlay,mount=/").empty());
  // The error names the path that was asked, under HOST_ROOT, and the line then ends with the
  // host's device and mount point.
  EXPECT_THAT(LogCapture::Get().Since(mark),
              HasSubstr("[funcs][DfMetrics] collect disk capacity failed: statfs " + dir.root() +
                        "/telvar3-fixture-gone: "));
  EXPECT_THAT(LogCapture::Get().Since(mark), HasSubstr(" /dev/fx3 /telvar3-fixture-gone"));
  // Gauge labels must carry the host's mount points too, so the prefix may not show up anywhere in
  // the rendered text.
  EXPECT_THAT(f.Render(), Not(HasSubstr(dir.root())));
}

}  // namespace
}  // namespace collect
