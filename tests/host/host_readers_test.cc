/*
 * Tests the readers that turn files under /proc and /sys and the result of statfs into records:
 * mounts, device usage, network interfaces, disks, memory, load, threads and CPU counters. Most
 * parsers are first given literal text in a table of cases, then the matching reader runs on the
 * fixture host, on a temporary tree, or on a host whose /proc is missing. Some also run on the
 * real machine, where only bounds can be checked. Time comes from a fake clock wherever a record
 * carries a stamp. Log checks take a mark first and look only at what was written after it.
 */
#include "host/host_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "host/kept_open_file.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using support::FixtureHost;
using support::HasLogLine;
using support::LogCapture;
using namespace std::chrono_literals;

// A host whose /proc is not there.
HostFs MissingHost() { return HostFs::UnderRoot(support::FixturePath("host/missing")); }

class HostReaderTest : public testing::Test {
 protected:
  // Obtains the shared log capture before the test body runs, so readers that log do so with the
  // capture already in existence.
  void SetUp() override { LogCapture::Get(); }
};

// ---- pattern lists ----

TEST_F(HostReaderTest, RegexpListWhitelistAndBlacklist) {
  struct Case {
    std::string text;
    std::vector<std::string> patterns;
    bool whitelist;
    bool want;
  };
  // A text passes a whitelist if one pattern matches and passes a blacklist if none does. That is
  // why the two answers are opposite for the same text and patterns, and why an empty list means
  // "nothing" in one case and "everything" in the other.
  const Case cases[] = {
      {"/dev/sda1", {}, true, false},      // empty whitelist passes nothing
      {"/dev/sda1", {}, false, true},      // empty blacklist passes everything
      {"/dev/sda1", {"sda"}, true, true},  // found anywhere, not anchored
      {"/dev/sda1", {"sda"}, false, false},
      {"/dev/vdb", {"^sd", "^/dev/v"}, true, true},
      {"/dev/vdb", {"^sd", "^/dev/v"}, false, false},
      {"vdb", {"^sd", "xfs$"}, true, false},
      {"vdb", {"^sd", "xfs$"}, false, true},
      {"", {""}, true, true},  // the empty pattern matches every text
      // A pattern that does not compile matches nothing, the others still count.
      {"sda", {"(["}, true, false},
      {"sda", {"(["}, false, true},
      {"sda", {"([", "s.a"}, true, true},
      {"sda", {"([", "s.a"}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, c.whitelist), c.want)
        << "text " << c.text << " whitelist " << c.whitelist << " patterns "
        << testing::PrintToString(c.patterns);
  }
}

TEST_F(HostReaderTest, RegexpListLogsAnInvalidPatternOnce) {
  // A pattern text of its own for every run: the cache outlives a repeat.
  static int run = 0;
  // The counter gives the pattern a text that the process has not seen yet. With a fixed text, a
  // repeated run would find the pattern in the cache and log nothing.
  const std::string invalid = "(unclosed" + std::to_string(++run);
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  const std::vector<std::string> patterns = {invalid, "^eth"};
  // Ten checks use the bad pattern, yet a single log line is expected, so the failure to compile
  // has to be remembered as well. The valid "^eth" in the same list keeps working throughout.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(CheckRegexpList(invalid, patterns, true));
    EXPECT_TRUE(CheckRegexpList("eth0", patterns, true));
  }
  const std::string text = log.Since(mark);
  // The colon after the pattern keeps "(unclosed1" from also being counted inside "(unclosed10".
  EXPECT_EQ(support::Occurrences(text, "invalid pattern " + invalid + ":"), 1u) << text;
}

TEST_F(HostReaderTest, RegexpListAnswersStayRightAcrossCacheClearsAndThreads) {
  // More distinct patterns than the cache keeps, from several threads: the
  // answers must be those of a fresh compile every time.
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 800; ++i) {
        // Since 7 * 100 = 700, a thread's ids repeat after 100 steps: for t = 1, both i = 0 and i
        // = 100 give 1. Each thread goes through its 100 ids eight times, and because ids of
        // different threads differ modulo 7, the four threads together use 400 distinct patterns.
        const std::string id = std::to_string((i * 7 + t) % 700);
        const std::vector<std::string> patterns = {"^dev" + id + "$"};
        if (!CheckRegexpList("dev" + id, patterns, true)) ++wrong;
        // The pattern ends in "$", so the same name with an "x" after it must not match. An answer
        // taken from the wrong cache entry would show up here or in the line above.
        if (CheckRegexpList("dev" + id + "x", patterns, true)) ++wrong;
      }
    });
  }
  // Destroying the jthreads joins them, so the counter is final when it is read below.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- mounts and statfs ----

core::CollectorConfig FsFilters(std::vector<std::string> device_white,
                                std::vector<std::string> point_white = {},
                                std::vector<std::string> type_white = {}) {
  // Only the whitelists are filled in. The blacklists stay empty, which excludes nothing, and a
  // test that needs one sets it on the returned object.
  core::CollectorConfig c;
  c.fs_device_whitelist = std::move(device_white);
  c.fs_mountpoint_whitelist = std::move(point_white);
  c.fs_type_whitelist = std::move(type_white);
  return c;
}

TEST(MountPathTest, OctalEscapesOfTheMountsFileAreDecoded) {
  const struct {
    std::string_view field;
    std::string_view path;
  } cases[] = {
      {"/", "/"},
      {R"(/mnt/my\040disk)", "/mnt/my disk"},
      {R"(/a\011b\012c\134d)", "/a\tb\nc\\d"},
      {R"(/x\04)", R"(/x\04)"},    // too short at the end
      {R"(/x\089)", R"(/x\089)"},  // not octal
      {R"(/x\400)", R"(/x\400)"},  // past one byte
      {R"(/x\\040)", "/x\\ "},     // a backslash that starts nothing, then an escape
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MountPath(c.field), c.path) << c.field;
}

TEST_F(HostReaderTest, ParseMountsFiltersDedupsAndFlags) {
  // The pattern "." matches any text of at least one character, so each device passes and the
  // cases can look at the later steps alone.
  core::CollectorConfig everything = FsFilters({"."});
  core::CollectorConfig black = everything;
  black.fs_mountpoint_blacklist = {"^/boot"};
  black.fs_type_blacklist = {"^tmpfs$"};
  // With no whitelist set, this configuration lets nothing in, however little its blacklist
  // excludes.
  core::CollectorConfig only_blacklists;
  only_blacklists.fs_device_blacklist = {"nothing"};

  struct Case {
    const char* name;
    std::string text;
    core::CollectorConfig cfg;
    MountList want;
  };
  // Duplicates are treated in two ways. For a /dev device there is one entry, which takes over a
  // shorter mount point but keeps its place in the list and its first flag: /dev/sdb1 on /srv/data
  // with rw and then on /a with ro gives "/a" with "0". Other devices, such as tmpfs, keep one
  // entry per mount point.
  const Case cases[] = {
      {"a /dev device mounted twice keeps the shorter mount point; another device once per point",
       "/dev/sda1 /boot ext4 rw,relatime 0 0\n"
       "tmpfs /run tmpfs rw,nosuid 0 0\n"
       "/dev/sda1 / ext4 rw,relatime 0 0\n"
       "tmpfs /run tmpfs rw,nosuid 0 0\n"
       "shm /dev/shm tmpfs rw 0 0\n"
       "shm /dev/shm tmpfs rw 0 0\n"
       "tmpfs /tmp tmpfs rw 0 0\n",
       everything,
       {{"/dev/sda1", "/", "0"},
        {"tmpfs", "/run", "0"},
        {"shm", "/dev/shm", "0"},
        {"tmpfs", "/tmp", "0"}}},
      {"a longer second mount point does not replace, the first flag stays",
       "/dev/sda1 / ext4 ro,relatime 0 0\n"
       "/dev/sda1 /mnt/bind ext4 rw,relatime 0 0\n"
       "/dev/sdb1 /srv/data xfs rw 0 0\n"
       "/dev/sdb1 /a xfs ro,noatime 0 0\n",
       everything,
       {{"/dev/sda1", "/", "1"}, {"/dev/sdb1", "/a", "0"}}},
      {"read-only only when the options begin with ro and a comma",
       "/dev/sda1 / ext4 ro,relatime 0 0\n"
       "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
       "/dev/sdc1 /home ext4 rw,ro 0 0\n",
       everything,
       {{"/dev/sda1", "/", "1"}, {"/dev/sr0", "/media/cdrom", "0"}, {"/dev/sdc1", "/home", "0"}}},
      {"all whitelists empty: nothing, whatever the blacklists",
       "/dev/sda1 / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n",
       only_blacklists,
       {}},
      {"each whitelist alone lets a line in",
       "/dev/sda1 / ext4 rw 0 0\n"
       "tmpfs /run tmpfs rw 0 0\n"
       "proc /proc proc rw 0 0\n"
       "sysfs /sys sysfs rw 0 0\n",
       FsFilters({"^/dev/"}, {"^/proc$"}, {"^tmpfs$"}),
       {{"/dev/sda1", "/", "0"}, {"tmpfs", "/run", "0"}, {"proc", "/proc", "0"}}},
      {"each blacklist alone keeps a line out",
       "/dev/sda1 /boot ext4 rw 0 0\n"
       "tmpfs /run tmpfs rw 0 0\n"
       "/dev/sdb1 /data xfs rw 0 0\n",
       black,
       {{"/dev/sdb1", "/data", "0"}}},
      {"lines of fewer than four fields are skipped",
       "/dev/sda1 / ext4\n\n/dev/sdb1 /data xfs rw\n",
       everything,
       {{"/dev/sdb1", "/data", "0"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseMounts(c.text, c.cfg), c.want) << c.name;
  }
}

TEST_F(HostReaderTest, ListMountPointReadsTheFixtureHost) {
  // The two whitelists add up, so a line needs to match only one of them: disks come in by device
  // and tmpfs by type. The blacklist then takes the /dev/sr devices out again.
  core::CollectorConfig c = FsFilters({"^/dev/"}, {}, {"^tmpfs$"});
  c.fs_device_blacklist = {"^/dev/sr"};
  auto list = ListMountPoint(FixtureHost(), c);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_THAT(
      *list,
      ElementsAre(MountEntry{"tmpfs", "/run", "0"}, MountEntry{"/dev/sda1", "/", "0"},
                  MountEntry{"tmpfs", "/dev/shm", "0"}, MountEntry{"/dev/sdb1", "/data", "1"},
                  MountEntry{"/dev/mapper/vg0-home", "/home", "0"}));

  // A missing mounts file is an error and not an empty list, so a caller can tell it from a host
  // without matching mounts.
  EXPECT_FALSE(ListMountPoint(MissingHost(), c).has_value());
}

// statfs goes to the mount point under the host root; the record names the mount point.
TEST_F(HostReaderTest, BuildDeviceUsageStatesUnderTheHostRoot) {
  support::TempHost dir;
  dir.Mkdir("telvar3-fixture-mnt");
  // Only the root is moved, so the path handed to statfs is the temporary directory followed by
  // the mount point.
  const HostFs fs(HostFs::Roots{.root = dir.root()});
  auto usage = BuildDeviceUsage(fs, "/dev/fx1", "/telvar3-fixture-mnt", "1");
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->mount_device, "/dev/fx1");
  EXPECT_EQ(usage->mount_point, "/telvar3-fixture-mnt");
  EXPECT_GT(usage->blocks_all, 0u);
  EXPECT_EQ(usage->read_only, 1);

  auto gone = BuildDeviceUsage(fs, "/dev/fx2", "/telvar3-fixture-gone", "0");
  ASSERT_FALSE(gone.has_value());
  // The error names the path that statfs was really called with, including the host root, while
  // the record of a successful call names the mount point alone.
  EXPECT_THAT(gone.error(), HasSubstr("statfs " + dir.root() + "/telvar3-fixture-gone: "));
}

TEST_F(HostReaderTest, DeviceUsageArithmetic) {
  struct Case {
    const char* name;
    FsStat st;
    const char* read_only;
    DeviceUsage want;
  };
  // 1000 blocks of 4 KiB: 400 free, 300 of them for everyone; 100 inodes, 25 free.
  const FsStat normal{4096, 1000, 400, 300, 100, 25};
  // Used is 1000 - 400 = 600 blocks, but the percentage is taken from used plus available, 600 *
  // 100 / (600 + 300) = 66.7, so the 100 reserved blocks count on neither side. Inodes have no
  // reserve: 100 - 25 = 75 used, or 75 %. A total of zero is reported as 100 % used and 0 % free,
  // which avoids a division by zero.
  const Case cases[] = {
      {"ordinary file system",
       normal,
       "0",
       {"/dev/sda1", "/", 4096000, 600 * 4096, 300 * 4096, 600.0 * 100 / 900,
        100 - 600.0 * 100 / 900, 100, 75, 25, 75, 25, 0}},
      {"read-only flag",
       normal,
       "1",
       {"/dev/sda1", "/", 4096000, 600 * 4096, 300 * 4096, 600.0 * 100 / 900,
        100 - 600.0 * 100 / 900, 100, 75, 25, 75, 25, 1}},
      {"flag that is no number",
       normal,
       "yes",
       {"/dev/sda1", "/", 4096000, 600 * 4096, 300 * 4096, 600.0 * 100 / 900,
        100 - 600.0 * 100 / 900, 100, 75, 25, 75, 25, 0}},
      {"no blocks and no inodes count as full",
       FsStat{4096, 0, 0, 0, 0, 0},
       "0",
       {"/dev/sda1", "/", 0, 0, 0, 100, 0, 0, 0, 0, 100, 0, 0}},
      {"no inodes only",
       FsStat{1024, 10, 10, 10, 0, 0},
       "0",
       {"/dev/sda1", "/", 10240, 0, 10240, 0, 100, 0, 0, 0, 100, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceUsageFrom("/dev/sda1", "/", c.read_only, c.st), c.want) << c.name;
  }
}

TEST_F(HostReaderTest, BuildDeviceUsageOnThisHost) {
  auto root = BuildDeviceUsage(HostFs(HostFs::Roots{}), "rootfs", "/", "0");
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(root->mount_point, "/");
  EXPECT_GT(root->blocks_all, 0u);
  // The free share is defined as 100 minus the used share, so the two add up to 100 whatever the
  // real numbers are.
  EXPECT_DOUBLE_EQ(root->blocks_used_percent + root->blocks_free_percent, 100);

  auto gone = BuildDeviceUsage(HostFs(HostFs::Roots{}), "/dev/none", "/no/such/mount/point", "0");
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error(), HasSubstr("/no/such/mount/point"));
}

// ---- network interfaces ----

std::vector<std::string> Names(const std::vector<NetIf>& ifs) {
  std::vector<std::string> names;
  for (const NetIf& i : ifs) names.push_back(i.iface);
  return names;
}

// The lines cover the edge cases of the format: lo has only zero counters, eth1 has received bytes
// but no received packets, eth2 is one number short, and eth3 has a field that is no number.
constexpr std::string_view kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:       0       0    0    0    0     0          0         0        0       0    0    "
    "0    0     0       0          0\n"
    "  eth0: 1000 10 1 2 3 4 5 6 2000 20 7 8 9 10 11 12\n"
    "  eth1: 5 0 0 0 0 0 0 0 7 3 0 0 0 0 0 0\n"
    " veth0: 5 1 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n"
    "  eth2: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0\n"  // 15 numbers
    "  eth3: 5 1 x 0 0 0 0 0 7 1 0 0 0 0 0 0\n";

TEST_F(HostReaderTest, ParseNetDevFiltersAndTotals) {
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  };
  // Prefixes match at the start of a name, so "eth" does not let veth0 in, and an empty list sets
  // no limit. The idle lo line gives no record even when it is named, and the short eth2 line is
  // dropped. A bad number, as in eth3, costs only its own field.
  const Case cases[] = {
      {{}, {"eth0", "eth1", "veth0", "eth3"}},
      {{"eth"}, {"eth0", "eth1", "eth3"}},
      {{"veth", "lo"}, {"veth0"}},
      {{"wlan"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(ParseNetDev(kNetDev, c.prefixes)), c.want)
        << testing::PrintToString(c.prefixes);
  }

  std::vector<NetIf> ifs = ParseNetDev(kNetDev, {});
  ASSERT_EQ(ifs.size(), 4u);
  NetIf want;
  want.iface = "eth0";
  want.in_bytes = 1000, want.in_packets = 10, want.in_errors = 1, want.in_dropped = 2;
  want.in_fifo_errs = 3, want.in_frame_errs = 4, want.in_compressed = 5, want.in_multicast = 6;
  want.out_bytes = 2000, want.out_packets = 20, want.out_errors = 7, want.out_dropped = 8;
  want.out_fifo_errs = 9, want.out_collisions = 10, want.out_carrier_errs = 11,
  want.out_compressed = 12;
  // Each total is the received plus the sent value: 1000 + 2000 bytes, 10 + 20 packets, 1 + 7
  // errors and 2 + 8 drops. FIFO, frame and carrier errors are not added to the error total.
  want.total_bytes = 3000, want.total_packets = 30, want.total_errors = 8, want.total_dropped = 10;
  EXPECT_EQ(ifs[0], want);
  EXPECT_EQ(ifs[3].in_errors, 0);  // not a number
  EXPECT_EQ(ifs[3].total_errors, 0);
}

TEST_F(HostReaderTest, ParseSpeedIsMegabits) {
  // The file gives megabits and the result is in bits, so "1000" becomes 1000 * 1,000,000. Blanks
  // around the number are accepted, but text after it is not. Values that are negative, unreadable
  // or too large for the multiplication in 64 bits give 0, the same as an unknown speed.
  const std::pair<std::string_view, int64_t> cases[] = {
      {"1000\n", 1'000'000'000},
      {" 10000 ", 10'000'000'000},
      {"-1\n", 0},  // link down
      {"0", 0},
      {"", 0},
      {"fast", 0},
      {"100Mb", 0},
      {"99999999999999999", 0},  // no link is this fast; it would not fit either
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseSpeed(text), want) << text;
}

TEST_F(HostReaderTest, NetIfsReadsTheFixtureHost) {
  const HostFs host = FixtureHost();
  support::FakeClock clock;
  // Moves the fake clock off its starting point, so a stamp that was left unset or taken from
  // another clock would not be equal to it.
  clock.Advance(42s);
  auto ifs = NetIfs(host, {}, clock);
  ASSERT_TRUE(ifs.has_value()) << ifs.error();
  EXPECT_EQ(Names(*ifs), (std::vector<std::string>{"eth0", "eth1", "vent3f2a9c1", "veth0"}));
  // A speed of 0 does not remove an interface: eth1 stays in the list with its counters.
  const int64_t speeds[] = {1'000'000'000, 0, 10'000'000'000, 10'000'000'000};
  for (size_t i = 0; i < ifs->size(); ++i) {
    EXPECT_EQ((*ifs)[i].speed_bits, speeds[i]) << (*ifs)[i].iface;
    EXPECT_EQ((*ifs)[i].ts, clock.SteadyNow());  // stamped by the clock it was given
  }
  EXPECT_EQ((*ifs)[0].in_bytes, 1284731925);
  EXPECT_EQ((*ifs)[2].out_dropped, 7);

  const std::vector<std::string> eth = {"eth"};
  auto only_eth = NetIfs(host, eth, clock);
  ASSERT_TRUE(only_eth.has_value());
  // Neither veth0 nor vent3f2a9c1 begins with "eth", so both go.
  EXPECT_EQ(Names(*only_eth), (std::vector<std::string>{"eth0", "eth1"}));

  EXPECT_FALSE(NetIfs(MissingHost(), {}, clock).has_value());
}

// ---- kernel version and disks ----

TEST_F(HostReaderTest, KernelVersionCompareTable) {
  struct Case {
    int64_t major, minor;
    int fields;
    bool want;
  };
  // The cases sit on both sides of each change in the line format: 14 fields up to 4.17, 18 from
  // 4.18 to 5.4, and 20 from 5.5 on. The count has to be exact, so 17 fields on 5.10 are refused
  // just like 18.
  const Case cases[] = {
      {2, 6, 14, true},   {3, 10, 14, true}, {3, 10, 18, false}, {4, 17, 14, true},
      {4, 17, 18, false}, {4, 18, 18, true}, {4, 18, 14, false}, {5, 4, 18, true},
      {5, 4, 20, false},  {5, 5, 20, true},  {5, 10, 20, true},  {5, 10, 18, false},
      {6, 1, 20, true},   {6, 1, 18, false}, {7, 0, 20, true},   {5, 10, 17, false},
  };
  for (const Case& c : cases) {
    KernelVersion v{c.major, c.minor};
    EXPECT_EQ(v.Compare(c.fields), c.want) << v.String() << " with " << c.fields;
  }
  EXPECT_EQ((KernelVersion{5, 10}.String()), "5.10");

  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  // A mismatch returns false and also writes an error line with the version and the field count
  // that was offered.
  EXPECT_FALSE((KernelVersion{5, 10}.Compare(18)));
  EXPECT_TRUE(HasLogLine(log.Since(mark), "ERROR",
                         "[util][KernelVersion][Compare] compare kernel version got false, "
                         "version: 5.10, size: 18"))
      << log.Since(mark);
}

TEST_F(HostReaderTest, ParseKernelVersionTable) {
  struct Case {
    std::string release;
    std::optional<std::pair<int64_t, int64_t>> want;
    std::string error;
  };
  // The release is split at dots and only the first two parts are read. "6.1.0-18-amd64" works
  // because its suffix is in the third part, while "5.15-rc1" fails because the minor part is
  // "15-rc1". Without a dot there is no minor version, which has an error of its own.
  const Case cases[] = {
      {"4.18.0-305.el8.aarch64", std::pair<int64_t, int64_t>{4, 18}, ""},
      {"6.1.0-18-amd64", std::pair<int64_t, int64_t>{6, 1}, ""},
      {"3.10", std::pair<int64_t, int64_t>{3, 10}, ""},
      {"5.15-rc1", std::nullopt, "parse minor version: 5.15-rc1 failed, err: "},
      {"v5.10.0", std::nullopt, "parse major version: v5.10.0 failed, err: "},
      {"5", std::nullopt, "InValid kernel version: 5"},
      {"", std::nullopt, "InValid kernel version: "},
  };
  for (const Case& c : cases) {
    auto v = ParseKernelVersion(c.release);
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << c.release << ": " << v.error();
      EXPECT_EQ(v->major, c.want->first) << c.release;
      EXPECT_EQ(v->minor, c.want->second) << c.release;
    } else {
      ASSERT_FALSE(v.has_value()) << c.release;
      // Only the start is compared, because the rest of a number error is the text of the number
      // parser.
      EXPECT_THAT(v.error(), testing::StartsWith(c.error)) << c.release;
    }
  }
}

TEST_F(HostReaderTest, GenKernelVersionUsesTheHostsRelease) {
  {
    // The release is passed in, so the answers do not depend on the kernel that runs the test.
    const HostFs host(HostFs::Roots{}, "6.1.0-18-amd64");
    auto v = GenKernelVersion(host);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->String(), "6.1");
    EXPECT_TRUE(CheckKernelRelease(host, 20));
    EXPECT_FALSE(CheckKernelRelease(host, 18));
  }
  {
    const HostFs host(HostFs::Roots{}, "4.9.0-generic");
    EXPECT_TRUE(CheckKernelRelease(host, 14));
    EXPECT_FALSE(CheckKernelRelease(host, 20));
  }
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  const HostFs host(HostFs::Roots{}, "linux");
  auto v = GenKernelVersion(host);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "InValid kernel version: linux");
  // When the release cannot be parsed, no field count is accepted. The check returns false and
  // logs the parse error, so the caller gets no error value to handle.
  EXPECT_FALSE(CheckKernelRelease(host, 20));
  EXPECT_TRUE(HasLogLine(log.Since(mark), "ERROR",
                         "[sys][CheckKernelRelease] InValid kernel version: linux, Parse failed "
                         "when split"))
      << log.Since(mark);
}

// The kernel's line for a device, with n fields in all (n >= 14).
std::string DiskLine(std::string_view device, std::string_view reads, int n) {
  // The first four fields are the major and minor numbers, the device and the read count. Each
  // later field is ten times its position, so field 5 is 50 and field 14 is 140, and a value read
  // from the wrong column shows in the expected record.
  std::string line = "   8       0 " + std::string(device) + " " + std::string(reads);
  for (int i = 5; i <= n; ++i) line += " " + std::to_string(i * 10);
  return line + "\n";
}

TEST_F(HostReaderTest, ParseDiskStatsChecksFieldCountsAgainstTheRelease) {
  const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  LogCapture& log = LogCapture::Get();

  // 5.10 writes 20 fields: an 18-field line is rejected with the compare line.
  // A never-read device is skipped before the check: no line for it.
  const std::string text = DiskLine("sda", "412", 20) + DiskLine("sdb", "77", 18) +
                           DiskLine("sr0", "0", 18) + DiskLine("vda", "5", 20);
  size_t mark = log.Mark();
  // Of the four lines, sda and vda have the 20 fields that 5.10 needs and are kept. sdb has 18 and
  // is logged, while sr0 also has 18 but is passed over silently because its read count is 0.
  auto disks = ParseDiskStats(text, "5.10.0-28-amd64", ts);
  ASSERT_TRUE(disks.has_value()) << disks.error();
  ASSERT_EQ(disks->size(), 2u);
  DiskStats want;
  want.major = 8, want.minor = 0, want.device = "sda";
  want.read_requests = 412, want.read_merged = 50, want.read_sectors = 60, want.msec_read = 70;
  want.write_requests = 80, want.write_merged = 90, want.write_sectors = 100, want.msec_write = 110;
  want.ios_in_progress = 120, want.msec_total = 130, want.msec_weighted_total = 140;
  want.ts = ts;
  EXPECT_EQ((*disks)[0], want);  // fields after the 14th are ignored
  EXPECT_EQ((*disks)[1].device, "vda");
  std::string written = log.Since(mark);
  EXPECT_EQ(
      support::Occurrences(written, "compare kernel version got false, version: 5.10, size: 18"),
      1u)
      << written;

  // Older kernels: 14 fields on 4.9, 18 on 4.18.
  auto old = ParseDiskStats(DiskLine("sda", "1", 14) + DiskLine("sdb", "1", 18), "4.9.0", ts);
  // The release decides which of the same two lines survives: 4.9 keeps the one with 14 fields,
  // and 4.18 keeps the one with 18.
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->size(), 1u);
  auto middle = ParseDiskStats(DiskLine("sda", "1", 14) + DiskLine("sdb", "1", 18), "4.18.0", ts);
  ASSERT_TRUE(middle.has_value());
  ASSERT_EQ(middle->size(), 1u);
  EXPECT_EQ((*middle)[0].device, "sdb");

  // A release without a dot rejects every line, each after its own error.
  mark = log.Mark();
  auto none = ParseDiskStats(text, "5", ts);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
  written = log.Since(mark);
  // Three errors for four lines: the device that was never read is skipped before the release is
  // looked at.
  EXPECT_EQ(support::Occurrences(written, "InValid kernel version: 5, Parse failed when split"), 3u)
      << written;

  // Short lines are skipped; a number that does not parse fails the reading.
  auto short_lines = ParseDiskStats("   8 0\n\n" + DiskLine("sda", "1", 20), "5.10", ts);
  ASSERT_TRUE(short_lines.has_value());
  EXPECT_EQ(short_lines->size(), 1u);
  std::string bad = DiskLine("sda", "1", 20);
  // Changes field 6, the read sectors, and keeps the length of the line. The vda line before it is
  // valid, but the bad number discards the whole reading, so no partial list is returned.
  bad.replace(bad.find(" 60 "), 4, " 6x ");
  auto failed = ParseDiskStats(DiskLine("vda", "1", 20) + bad, "5.10", ts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("6x"));
  auto bad_major =
      ParseDiskStats("x 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", "5.10", ts);
  // The line has exactly 20 fields and so passes the check of the count; it is the "x" in place of
  // the major number that fails.
  EXPECT_FALSE(bad_major.has_value());
}

TEST_F(HostReaderTest, ListDiskStatsReadsTheFixtureHost) {
  support::FakeClock clock;
  clock.SetWall(1'700'000'123, 250ms);
  // The release has to agree with the fixture, whose lines would otherwise be rejected for their
  // field count.
  auto disks = ListDiskStats(FixtureHost("5.10.0-28-amd64"), clock);
  ASSERT_TRUE(disks.has_value()) << disks.error();
  std::vector<std::string> names;
  for (const DiskStats& d : *disks) {
    names.push_back(d.device);
    EXPECT_EQ(d.ts, disks->front().ts);  // one time for the whole reading
  }
  EXPECT_EQ(names, (std::vector<std::string>{"loop1", "sda", "sda1", "sdb", "sdb1", "dm-0"}));
  ASSERT_FALSE(disks->empty());
  EXPECT_EQ(disks->front().ts, clock.WallNow());  // stamped by the clock it was given
  EXPECT_EQ((*disks)[1].major, 8);
  EXPECT_EQ((*disks)[1].msec_weighted_total, 2198123u);
  EXPECT_EQ((*disks)[5].major, 253);

  auto gone = ListDiskStats(MissingHost(), clock);
  ASSERT_FALSE(gone.has_value());
  // The message names /proc/diskstats even though the path that was tried lies under another root.
  EXPECT_EQ(gone.error(), "/proc/diskstats not exists");
}

// The sampler's reading: the same records as a fresh open, through a descriptor that outlives
// the file's name, reopened after a failed read.
TEST_F(HostReaderTest, KeptOpenDiskStatsReadLikeAFreshOpenAndReopenAfterAFailure) {
  std::ifstream in(FixtureHost("5.10.0-28-amd64").Proc("diskstats"));
  const std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  support::TempHost temp("5.10.0-28-amd64");
  // The test removes this file later, so it works on a copy of the fixture in a temporary tree.
  temp.Write("proc/diskstats", fixture);
  support::FakeClock clock;
  // Holds the path and, once a read has succeeded, an open descriptor that later readings use
  // again.
  KeptOpenFile file(temp.fs().Proc("diskstats"));
  // Reduces a reading to device names and their last counter, which is enough to notice a missing,
  // reordered or shifted line.
  auto devices = [](const std::vector<DiskStats>& disks) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const DiskStats& d : disks) out.emplace_back(d.device, d.msec_weighted_total);
    return out;
  };
  auto fresh = ListDiskStats(temp.fs(), clock);
  // This reading must come before the file is removed, because it is the one that opens the
  // descriptor used further down.
  auto kept = ListDiskStats(temp.fs(), clock, file);
  ASSERT_TRUE(fresh && kept);
  EXPECT_EQ(devices(*kept), devices(*fresh));
  EXPECT_EQ(kept->size(), 6u);

  temp.Remove("proc/diskstats");
  EXPECT_EQ(ListDiskStats(temp.fs(), clock).error(), "/proc/diskstats not exists");
  // An unlinked file lives on while a descriptor to it is open. The reading by path has just
  // failed, but this one still gives all records, which also shows that the second read starts
  // again at the beginning of the file.
  auto still = ListDiskStats(temp.fs(), clock, file);
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(devices(*still), devices(*fresh));

  KeptOpenFile missing(temp.fs().Proc("diskstats"));
  // An object that has never opened its file has no descriptor to fall back on and reports the
  // same error as a fresh open.
  EXPECT_EQ(ListDiskStats(temp.fs(), clock, missing).error(), "/proc/diskstats not exists");

  // A directory opens but does not read; once a file takes its place the next read reopens.
  temp.Mkdir("proc/other");
  KeptOpenFile other(temp.fs().Proc("other"));
  // Read passes the text to this function and returns what the function returns, so the result
  // here is the number of bytes delivered.
  auto size = [](std::string_view text) { return text.size(); };
  auto failed = other.Read(size);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, HasSubstr("read "));
  temp.Remove("proc/other");
  const std::string big(10000, 'x');
  temp.Write("proc/other", big);
  // The failed read must not leave the directory's descriptor in use, or this call would fail in
  // the same way. The full 10000 bytes have to arrive, not just a first piece of them.
  EXPECT_EQ(other.Read(size).value_or(0), big.size());
}

// ---- memory and load ----

TEST_F(HostReaderTest, ParseMemInfoTable) {
  struct Case {
    const char* name;
    std::string text;
    Mem want;
  };
  // A line counts only in the form key, number and "kB". "MemFree: 1000" has no unit and "3000 kB
  // extra" has a field too many, so both leave 0, as do "x" and "-5". A missing MemAvailable also
  // stays 0 and is not estimated. Used swap is derived as total minus free, 2000 - 1500 = 500.
  const Case cases[] = {
      {"kernel without MemAvailable",
       "MemTotal:        4000 kB\nMemFree:         1000 kB\nBuffers:          200 kB\n"
       "Cached:           300 kB\nSwapCached:         0 kB\nSwapTotal:       2000 kB\n"
       "SwapFree:        1500 kB\n",
       Mem{200, 300, 4000, 1000, 0, 2000, 500, 1500}},
      {"key and number without a unit, numbers that do not parse, unknown keys",
       "MemTotal:        4000 kB\nMemFree: 1000\nBuffers: x kB\nCached: -5 kB\n"
       "MemAvailable:  3000 kB extra\nHugePages_Total:       0\nSwapTotal: 0 kB\n",
       Mem{0, 0, 4000, 0, 0, 0, 0, 0}},
      {"no swap", "SwapTotal:       0 kB\nSwapFree:        0 kB\n", Mem{}},
      {"empty", "", Mem{}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMemInfo(c.text), c.want) << c.name;
}

TEST_F(HostReaderTest, MemInfoAndLoadAvgReadTheFixtureHost) {
  const HostFs host = FixtureHost();
  auto mem = MemInfo(host);
  ASSERT_TRUE(mem.has_value()) << mem.error();
  // The seventh value is the used swap, written as total minus free because the file has no such
  // line.
  EXPECT_EQ(*mem, (Mem{412756, 4377984, 16310988, 8045516, 12920320, 2097148, 2097148 - 1834492,
                       1834492}));
  auto load = LoadAvg(host);
  ASSERT_TRUE(load.has_value()) << load.error();
  EXPECT_EQ(*load, (Loadavg{0.52, 0.58, 0.59}));

  EXPECT_FALSE(MemInfo(MissingHost()).has_value());
  EXPECT_FALSE(LoadAvg(MissingHost()).has_value());
}

TEST_F(HostReaderTest, ParseLoadAvgTable) {
  auto ok = ParseLoadAvg("  1.5 0.25 12.00 3/200 999\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Loadavg{1.5, 0.25, 12}));
  // Three numbers are required, with a point as the decimal sign. One bad field fails the whole
  // line instead of giving 0, unlike the memory parser above.
  for (std::string_view bad : {"", "0.5 0.6", "0.5 x 0.7 1/2 3", "0,5 0,6 0,7"}) {
    EXPECT_FALSE(ParseLoadAvg(bad).has_value()) << bad;
  }
}

// ---- threads ----

TEST_F(HostReaderTest, ProcessPercentThreadCountsTheFixtureThreads) {
  auto p = ProcessPercentThread(FixtureHost());
  ASSERT_TRUE(p.has_value()) << p.error();
  // The result has two layers: the outer one holds an error if the reading failed, and the inner
  // one may be empty. Both have to be checked before the value is used.
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->count, 5);
  // The share is threads per pid_max, here 5 * 100 / 32768, or about 0.015 %.
  EXPECT_DOUBLE_EQ((*p)->used_percent, 5 * 100.0 / 32768);
}

TEST_F(HostReaderTest, ProcessPercentThreadSkipsEndedProcessesAndFailsOnBadOnes) {
  support::TempHost dir;
  // With a limit of 100 the percentage equals the number of threads, which keeps the expected
  // value below easy to follow.
  dir.Write("proc/sys/kernel/pid_max", "100\n");
  dir.Mkdir("proc/10/task/10");
  dir.Mkdir("proc/10/task/11");
  dir.Mkdir("proc/20/task/20");
  dir.Mkdir("proc/30");  // ended between the two listings: no task directory left
  dir.Mkdir("proc/net");
  auto p = ProcessPercentThread(dir.fs());
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_TRUE(p->has_value());
  // Two tasks of process 10 and one of process 20. Process 30 has no task directory and adds
  // nothing, and "net" is not a pid.
  EXPECT_EQ((*p)->count, 3);
  EXPECT_DOUBLE_EQ((*p)->used_percent, 3);

  // A task entry that cannot be listed for another reason fails the reading.
  dir.Write("proc/40/task", "not a directory");
  // A regular file named "task" exists but cannot be listed as a directory. That is a different
  // failure from a missing entry, so it must not be taken for a process that has ended.
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  auto failed = ProcessPercentThread(dir.fs());
  ASSERT_FALSE(failed.has_value());
  const std::string task = dir.root() + "/proc/40/task";
  EXPECT_THAT(failed.error(), HasSubstr(task));
  EXPECT_TRUE(HasLogLine(log.Since(mark), "ERROR",
                         "[sys][ProcessPercentThread] read file " + task + " error"))
      << log.Since(mark);

  dir.Remove("proc/sys/kernel/pid_max");
  EXPECT_FALSE(ProcessPercentThread(dir.fs()).has_value());
}

TEST_F(HostReaderTest, ProcessPercentThreadOnThisHost) {
  // Default roots make this read the real /proc, so only lower bounds can be checked.
  auto p = ProcessPercentThread(HostFs(HostFs::Roots{}));
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_TRUE(p->has_value());
  EXPECT_GE((*p)->count, 1);  // this test's own thread at least
  EXPECT_GT((*p)->used_percent, 0);
}

// The kernel's count is the set a listing of every task gives: compared on this host, where
// threads start and end between the two readings.
TEST_F(HostReaderTest, KernelThreadCountIsTheTaskListingsCount) {
  // The count is the number after the slash in the fourth field: "2/431" gives 431, and the 2
  // before it is not used. A count of 0 is refused like text that does not parse, so the caller
  // sees no value instead of a zero.
  const struct {
    std::string_view loadavg;
    std::optional<double> count;
  } cases[] = {
      {"0.52 0.58 0.59 2/431 104325\n", 431},
      {"0.00 0.01 0.05 1/7 9", 7},
      {"0.52 0.58 0.59", std::nullopt},             // no fourth field
      {"0.52 0.58 0.59 431 104325", std::nullopt},  // no slash
      {"0.52 0.58 0.59 2/x 104325", std::nullopt},
      {"0.52 0.58 0.59 2/0 104325", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseKernelThreadCount(c.loadavg), c.count) << c.loadavg;
  }
  // The cursor pairs the same thread total with the last pid from the fifth field and needs both.
  // A negative pid, or one such as 99999999999 that does not fit 32 bits, gives no cursor at all.
  const struct {
    std::string_view loadavg;
    std::optional<TaskCursor> cursor;
  } cursors[] = {
      {"0.52 0.58 0.59 2/431 104325\n", TaskCursor{.tasks = 431, .last_pid = 104325}},
      {"0.00 0.01 0.05 1/7 9", TaskCursor{.tasks = 7, .last_pid = 9}},
      {"0.52 0.58 0.59 2/431", std::nullopt},       // no fifth field
      {"0.52 0.58 0.59 431 104325", std::nullopt},  // no slash
      {"0.52 0.58 0.59 2/431 -3", std::nullopt},
      {"0.52 0.58 0.59 2/431 99999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cursors) EXPECT_EQ(ParseTaskCursor(c.loadavg), c.cursor) << c.loadavg;

  support::TempHost dir;
  // Both files are needed, the load average for the count and pid_max for the share. They are
  // added one at a time to show that either one missing gives no result.
  EXPECT_FALSE(ProcessPercentFromKernel(dir.fs()));  // neither file
  dir.Write("proc/loadavg", "0.52 0.58 0.59 2/431 104325\n");
  EXPECT_FALSE(ProcessPercentFromKernel(dir.fs()));  // no pid_max
  dir.Write("proc/sys/kernel/pid_max", "1000\n");
  auto from_files = ProcessPercentFromKernel(dir.fs());
  ASSERT_TRUE(from_files);
  EXPECT_EQ(from_files->count, 431);
  // 431 threads of a possible 1000 are 43.1 %.
  EXPECT_DOUBLE_EQ(from_files->used_percent, 43.1);

  auto kernel = ProcessPercentFromKernel(HostFs(HostFs::Roots{}));
  auto listed = ProcessPercentThread(HostFs(HostFs::Roots{}));
  ASSERT_TRUE(kernel);
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  // The two readings are taken one after the other, so they may differ. The allowance is 20
  // threads or a tenth of the listed count, whichever is larger: 20 for 50 threads, 100 for 1000.
  EXPECT_NEAR(kernel->count, (*listed)->count, std::max(20.0, (*listed)->count / 10));
}

// ---- /proc/stat ----

const std::string kFixtureProc = support::FixturePath("host/proc");

// A host whose /proc is the fixture tests/fixtures/host/proc (or a tree under it).
HostFs ProcHost(const std::string& proc = kFixtureProc) {
  // Only the proc root is moved; the other roots keep their defaults, which is enough for the
  // /proc/stat tests.
  return HostFs(HostFs::Roots{.proc = proc});
}

TEST(ParseProcStatTest, TenNumberLineSumsAllButGuest) {
  ProcStat ps = ParseProcStat("cpu0 100 5 50 800 10 1 4 0 20 3\n");
  // Stops the test if the line was not stored, since at() below would throw.
  ASSERT_EQ(ps.cpus.count("cpu0"), 1u);
  const CpuUsage& u = ps.cpus.at("cpu0");
  // The first eight numbers add up to 970 and the tenth adds 3. The ninth, 20, is guest time,
  // which Linux already includes in user time, so adding it would count it twice.
  EXPECT_EQ(u.total, 973u);
  EXPECT_EQ(u, (CpuUsage{.user = 100,
                         .nice = 5,
                         .system = 50,
                         .idle = 800,
                         .iowait = 10,
                         .irq = 1,
                         .soft_irq = 4,
                         .steal = 0,
                         .guest = 20,
                         .total = 973}));
}

TEST(ParseProcStatTest, LineRules) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, CpuUsage, std::less<>> cpus;
    size_t warnings;
  };
  // A bad number is dropped from both its own field and the total, with one warning each, and the
  // fields after it keep their places: "10 x 30 40" still has system 30 and idle 40, for a total
  // of 80. In the last case the total is 1 + 7 + 11 = 19, because guest is stored but not added.
  const Case cases[] = {
      {"old kernel with four numbers",
       "cpu 10 20 30 40\n",
       {{"cpu", {.user = 10, .nice = 20, .system = 30, .idle = 40, .total = 100}}},
       0},
      {"name alone is ignored", "cpu5\ncpu6 \n", {}, 0},
      {"a bad number is left out of its field and of Total",
       "cpu1 10 x 30 40\n",
       {{"cpu1", {.user = 10, .system = 30, .idle = 40, .total = 80}}},
       1},
      {"a negative or overflowing number is left out",
       "cpu1 -1 5 99999999999999999999 1\n",
       {{"cpu1", {.nice = 5, .idle = 1, .total = 6}}},
       2},
      {"the later of two lines with one name wins",
       "cpu2 1 1 1 1\ncpu2 2 2 2 2\n",
       {{"cpu2", {.user = 2, .nice = 2, .system = 2, .idle = 2, .total = 8}}},
       0},
      {"any first field starting with cpu",
       "cpufreq 7 0 0 1\n",
       {{"cpufreq", {.user = 7, .idle = 1, .total = 8}}},
       0},
      {"tabs, CR line ends and a missing last newline",
       "cpu\t1\t2 3 4\r\ncpu0 1 1 1 1",
       {{"cpu", {.user = 1, .nice = 2, .system = 3, .idle = 4, .total = 10}},
        {"cpu0", {.user = 1, .nice = 1, .system = 1, .idle = 1, .total = 4}}},
       0},
      {"numbers past guest count in Total only",
       "cpu 1 0 0 0 0 0 0 0 5 7 11\n",
       {{"cpu", {.user = 1, .guest = 5, .total = 19}}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    // The list of warnings is an optional argument; the test above leaves it out. Here it is
    // passed so that the number of rejected fields can be checked.
    ProcStat ps = ParseProcStat(c.text, &warnings);
    EXPECT_EQ(ps.cpus, c.cpus);
    EXPECT_EQ(warnings.size(), c.warnings);
    for (const std::string& w : warnings) EXPECT_THAT(w, HasSubstr("[funcs][parseCpuFields]"));
  }
}

TEST(ParseProcStatTest, CounterLines) {
  // Only ctxt, processes, procs_running and procs_blocked are checked for values. The longer intr
  // and softirq lines are there to show that they disturb neither these nor the CPU map.
  ProcStat ps = ParseProcStat(
      "intr 5 1 2 3\nctxt 11409243\nbtime 1700000000\nprocesses 52117\nprocs_running 3\n"
      "procs_blocked x\nsoftirq 1 2 3\n");
  EXPECT_TRUE(ps.cpus.empty());
  EXPECT_EQ(ps.ctxt, 11409243u);
  EXPECT_EQ(ps.processes, 52117u);
  EXPECT_EQ(ps.procs_running, 3u);
  EXPECT_EQ(ps.procs_blocked, 0u);  // does not parse
}

TEST(CurrentProcStatTest, ReadsUnderTheHostsProc) {
  ProcStatFile file(ProcHost());
  auto ps = file.CurrentProcStat();
  auto again = file.CurrentProcStat();  // the kept-open file read from the start once more
  ProcStatFile missing_file(ProcHost(kFixtureProc + "/missing"));
  LogCapture& log = LogCapture::Get();
  // The mark is set after the two good readings and before the failing one, so the log line that
  // is looked for must come from the missing file.
  const size_t mark = log.Mark();
  auto missing = missing_file.CurrentProcStat();

  ASSERT_TRUE(ps) << ps.error();
  // The map is sorted by name, so the line for all processors together, "cpu", comes before the
  // numbered ones.
  EXPECT_THAT(ps->cpus, ElementsAre(testing::Key("cpu"), testing::Key("cpu0"), testing::Key("cpu1"),
                                    testing::Key("cpu2"), testing::Key("cpu3")));
  EXPECT_EQ(ps->cpus.at("cpu0").total, 216129u);
  EXPECT_EQ(ps->ctxt, 11409243u);
  EXPECT_EQ(ps->processes, 52117u);
  EXPECT_EQ(ps->procs_running, 3u);
  EXPECT_EQ(ps->procs_blocked, 1u);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *ps);

  ASSERT_FALSE(missing);
  // The logged text names /proc/stat whatever root was used. WaitFor is given the mark, so an
  // older line with the same text does not satisfy it.
  EXPECT_TRUE(log.WaitFor(mark, "[funcs][CurrentProcStat] read /proc/stat failed: "));
}

}  // namespace
}  // namespace host
