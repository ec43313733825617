/*
 * Checks how text from a Linux /proc tree becomes process and host figures. The parser tests hand
 * over literal strings, while the handle tests write files into a temporary host tree, open a
 * process there by id and read through that handle. StatLine supplies well-formed stat text to
 * both kinds. The CPU test also rewrites its file between two samples, with a fake clock and a
 * second thread fixing the order. Expected times count 100 ticks to the second. The last test
 * reads the running test process, whose values the system calls can confirm.
 */
#include "host/proc_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>

#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/poll.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A stat line as the kernel writes it; utime, stime, starttime and rss are filled in.
std::string StatLine(int pid, std::string_view comm, char state, int ppid, int utime, int stime,
                     int start, int rss) {
  // The name goes in unescaped, so it may hold spaces and parentheses. The literals keep utime,
  // stime, starttime and rss at fields 14, 15, 22 and 24; adding or dropping a number would shift
  // those after it.
  return std::to_string(pid) + " (" + std::string(comm) + ") " + state + " " +
         std::to_string(ppid) + " 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) + " 12345678 " +
         std::to_string(rss) + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
}

// The name itself contains ") ", so only the last closing parenthesis ends it; stopping at the
// first would take "name)" for the state. The 9000 ticks are 90 seconds after boot, giving
// 1,700,000,090,000 ms.
TEST(ParsePidStatTest, ReadsFieldsAfterANameWithSpacesAndParentheses) {
  auto st = ParsePidStat(StatLine(42, "my (odd) name", 'D', 7, 150, 50, 9000, 300));
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->pid, 42);
  EXPECT_EQ(st->comm, "my (odd) name");
  EXPECT_EQ(st->state, 'D');
  EXPECT_EQ(st->ppid, 7);
  EXPECT_EQ(st->utime, 150u);
  EXPECT_EQ(st->stime, 50u);
  EXPECT_EQ(st->starttime, 9000u);
  EXPECT_EQ(st->rss_pages, 300);
  EXPECT_EQ(CreateTimeMs(*st, 1'700'000'000), (int64_t{1'700'000'000} + 90) * 1000);
}

TEST(ParsePidStatTest, RejectsBrokenLines) {
  // The last case overwrites the space after the parent id, at index 9, so "0 1" becomes the
  // single word "0Q1": a number with a tail must fail, not be read as 0.
  for (std::string bad : {""s, "12 noparens S 1"s, "12 (x) S 1 2 3"s, "x (y) S"s,
                          StatLine(1, "a", 'S', 0, 1, 1, 1, 1).replace(9, 1, "Q")}) {
    EXPECT_FALSE(ParsePidStat(bad)) << bad;
  }
}

// Only the final NUL is a terminator: the empty argument between "a" and "b" has to survive. The s
// suffix keeps the embedded NULs, where a plain C string would end at the first.
TEST(ParseCmdlineTest, SplitsAtNulAndDropsTheTrailingOne) {
  struct Case {
    std::string raw;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"/usr/sbin/nginx\0-g\0daemon off;\0"s, {"/usr/sbin/nginx", "-g", "daemon off;"}},
      {"nginx: master process\0"s, {"nginx: master process"}},
      {"a\0\0b\0"s, {"a", "", "b"}},
      {"no-trailing"s, {"no-trailing"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCmdline(c.raw), c.words) << c.raw;
}

// A count of 0 is a real answer, distinct from nullopt, and the line needs no newline at its end.
TEST(ParseForkCountTest, TheProcessesLine) {
  const struct {
    std::string_view text;
    std::optional<uint64_t> forks;
  } cases[] = {
      {"cpu  1 2 3\nctxt 5\nbtime 1699990000\nprocesses 9876543\nprocs_running 2\n", 9876543},
      {"processes 0", 0},
      {"procs_running 2\nprocs_blocked 0\n", std::nullopt},  // no such line
      {"processes x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseForkCount(c.text), c.forks) << c.text;
}

TEST(ParseBootTimeTest, FindsBtime) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nctxt 5\nbtime 1699990000\nprocesses 9\n").value(),
            1699990000);
  EXPECT_FALSE(ParseBootTime("cpu 1 2\n"));
  EXPECT_FALSE(ParseBootTime("btime x\n"));
}

// The same tree gives an error, a value and an error again as its file changes, so each call has
// to read the file afresh.
TEST(ParseBootTimeTest, BootTimeReadsTheHostsProcStat) {
  support::TempHost t;
  auto missing = BootTime(t.fs());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("stat"), std::string::npos) << missing.error();
  t.Write("proc/stat", "cpu  1 2 3\nbtime 1700000000\n");
  EXPECT_EQ(BootTime(t.fs()), 1700000000);
  t.Write("proc/stat", "cpu  1 2 3\n");
  EXPECT_EQ(BootTime(t.fs()), std::unexpected(std::string("stat: no btime line")));
}

// A total of zero gives 0 instead of a division by zero.
TEST(MemoryPercentTest, IsResidentOverTotal) {
  EXPECT_FLOAT_EQ(MemoryPercent(256 << 20, 1024ull << 20), 25.0f);
  EXPECT_EQ(MemoryPercent(1, 0), 0.0f);
}

class ProcHandleTest : public ::testing::Test {
 protected:
  support::TempHost host_;
};

TEST_F(ProcHandleTest, ReadsAProcessOfTheHostTree) {
  host_.Write("proc/10/stat", StatLine(10, "nginx", 'S', 1, 10, 5, 100, 25));
  host_.Write("proc/10/cmdline", "/usr/sbin/nginx\0-g\0"s);
  host_.Mkdir("proc/10/fd");
  for (int fd : {0, 1, 2}) {
    ASSERT_EQ(::symlink("/dev/null", (host_.root() + "/proc/10/fd/" + std::to_string(fd)).c_str()),
              0);
  }
  // Names that are not numbers sit beside the process directories and must not be listed as pids.
  host_.Mkdir("proc/self");
  host_.Mkdir("proc/sys");

  auto pids = ListPids(host_.fs());
  ASSERT_TRUE(pids);
  EXPECT_EQ(*pids, std::vector<int32_t>{10});

  auto h = ProcHandle::Open(host_.fs(), 10);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Cmdline().value(), (std::vector<std::string>{"/usr/sbin/nginx", "-g"}));
  EXPECT_EQ(h->Stat().value().ppid, 1);
  EXPECT_EQ(h->NumFds().value(), 3);
  EXPECT_EQ(h->Json(), "{\"pid\":10}");
}

TEST_F(ProcHandleTest, AProcessThatEndedIsReportedGone) {
  host_.Mkdir("proc");
  auto missing = ProcHandle::Open(host_.fs(), 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, core::Error::Code::kNotFound);

  // The directory exists but is empty, as if the process ended after the handle was opened: Open
  // succeeds and each later read has to report the loss itself.
  host_.Mkdir("proc/12");
  auto h = ProcHandle::Open(host_.fs(), 12);
  ASSERT_TRUE(h);
  auto cmdline = h->Cmdline();
  auto stat = h->Stat();
  auto fds = h->NumFds();
  // All three must have failed before the loop below, since error() may not be called on a result
  // that holds a value.
  ASSERT_FALSE(cmdline || stat || fds);
  for (const core::Error* e : {&cmdline.error(), &stat.error(), &fds.error()}) {
    EXPECT_EQ(e->code, core::Error::Code::kNotFound) << e->text;
  }
}

TEST_F(ProcHandleTest, CpuPercentIsTicksOverElapsedTime) {
  host_.Write("proc/20/stat", StatLine(20, "busy", 'R', 1, 1000, 500, 1, 1));
  auto h = ProcHandle::Open(host_.fs(), 20);
  ASSERT_TRUE(h);
  support::FakeClock clock;
  std::expected<double, core::Error> pct;
  std::jthread measure([&] { pct = CpuPercentOver(*h, clock, 1000ms); });
  // One sleeper means the first sample, 1500 ticks, is already taken. Rewriting the file sooner
  // could make both samples 1650 and the result 0.
  ASSERT_TRUE(support::PollUntil([&] { return clock.Sleepers() == 1; }));
  // 150 ticks in one second: one and a half cores busy.
  host_.Write("proc/20/stat", StatLine(20, "busy", 'R', 1, 1100, 550, 1, 1));
  clock.Advance(1000ms);
  // The join makes the other thread's write to pct visible before it is read here.
  measure.join();
  ASSERT_TRUE(pct);
  EXPECT_DOUBLE_EQ(*pct, 150.0);
}

TEST(ProcStatTest, RssBytesSaturatesInsteadOfOverflowing) {
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const int64_t max = std::numeric_limits<int64_t>::max();
  PidStat st;
  st.rss_pages = 250;
  EXPECT_EQ(RssBytes(st), 250 * page);
  // One page more than fits: with 4096-byte pages this is 2^51 pages, or 2^63 bytes, one above the
  // maximum. The negative case below passes the minimum in the same way.
  st.rss_pages = max / page + 1;
  EXPECT_EQ(RssBytes(st), max);
  st.rss_pages = std::numeric_limits<int64_t>::min() / page - 1;
  EXPECT_EQ(RssBytes(st), std::numeric_limits<int64_t>::min());
}

TEST(ProcStatTest, CreateTimeSaturatesInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // At 10 ms a tick this just passes 2^64, so unsigned arithmetic would wrap to 2,086,393,984, a
  // small and believable number, instead of reaching the limit.
  constexpr uint64_t kHugeTicks = 1'844'674'407'579'594'560;  // from a fuzzed stat line
  struct Case {
    uint64_t starttime;
    int64_t boot_time;
    int64_t want;
  };
  // The sum and the product can each overflow: kMax plus one second fails in the addition, kMax /
  // 1000 + 1 only when turned into milliseconds. An ordinary negative boot time passes through
  // unclamped.
  for (const Case& c : {Case{9000, 1'700'000'000, (int64_t{1'700'000'000} + 90) * 1000},
                        Case{kHugeTicks, 1'700'000'000, kMax},
                        Case{std::numeric_limits<uint64_t>::max(), 0, kMax}, Case{100, kMax, kMax},
                        Case{0, kMin, kMin}, Case{0, kMax / 1000 + 1, kMax}, Case{0, -5, -5000}}) {
    PidStat st;
    st.starttime = c.starttime;
    EXPECT_EQ(CreateTimeMs(st, c.boot_time), c.want) << c.starttime << " " << c.boot_time;
  }
}

TEST(ProcHandleRealTest, ReadsThisProcess) {
  const HostFs fs({});
  auto h = ProcHandle::Open(fs, ::getpid());
  ASSERT_TRUE(h);
  auto st = h->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_GT(RssBytes(*st), 0);
  // A lower bound, since the test program may hold more than its three standard descriptors.
  EXPECT_GE(h->NumFds().value(), 3);
  EXPECT_FALSE(h->Cmdline().value().empty());
}

}  // namespace
}  // namespace host
