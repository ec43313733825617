/*
 * Checks the figures a process reads about itself from proc. Two parsers are first fed literal
 * text, then a SelfProc reads files from a temporary host tree, and last it is pointed at the
 * running test process. The file getters give a value or an error, while the descriptor count
 * reports failure as -1 and the task listing as an empty vector.
 */
#include "host/self_proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"

namespace host {
namespace {

TEST(SelfStatTest, ParsesAfterTheLastParenthesis) {
  // A command name with blanks and a ')' of its own; fields 14-17, 20, 22 and 42.
  std::string text =
      "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 100 0 0 0 "
      "250 50 7 3 20 0 9 0 123456 1000 200 18446744073709551615";
  // The literal above ends at field 25, so sixteen zeros fill 26 to 41 and the 11 added next lands
  // on field 42, which blkio_ticks is checked against.
  for (int field = 26; field <= 41; ++field) text += " 0";
  text += " 11 0 0\n";
  auto s = ParseSelfStat(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->utime_ticks, 250);
  EXPECT_EQ(s->stime_ticks, 50);
  EXPECT_EQ(s->cutime_ticks, 7);
  EXPECT_EQ(s->cstime_ticks, 3);
  EXPECT_EQ(s->num_threads, 9);
  EXPECT_EQ(s->start_ticks, 123456);
  EXPECT_EQ(s->blkio_ticks, 11);

  // The closing parenthesis is found here but the fields stop at number 6, short of the CPU times;
  // the next input has no parenthesis to start from.
  EXPECT_FALSE(ParseSelfStat("4242 (a) S 1 2 3"));
  EXPECT_FALSE(ParseSelfStat("no parenthesis"));
}

TEST(SelfStatmTest, SizeAndResidentPages) {
  struct Case {
    std::string_view text;
    bool ok;
    int64_t size_pages = 0;
    int64_t resident_pages = 0;
  };
  // Two leading numbers are enough, with or without a line end; one number alone, or a letter in
  // either place, is an error.
  const Case cases[] = {
      {"5000 1200 300 10 0 900 0\n", true, 5000, 1200},
      {"7 3", true, 7, 3},
      {"", false},
      {"5000", false},
      {"x 3", false},
      {"5000 y", false},
  };
  for (const Case& c : cases) {
    auto m = ParseSelfStatm(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->size_pages, c.size_pages) << c.text;
    EXPECT_EQ(m->resident_pages, c.resident_pages) << c.text;
  }
}

TEST(SelfProcTest, ReadsThroughTheHostsProc) {
  support::TempHost t;
  support::WriteOwnProcess(t);
  const SelfProc self(t.fs());

  auto stat = self.Stat();
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_EQ(stat->start_ticks, 12345);
  EXPECT_EQ(stat->num_threads, 9);
  auto statm = self.Statm();
  ASSERT_TRUE(statm) << statm.error();
  EXPECT_EQ(statm->size_pages, 5000);
  EXPECT_EQ(statm->resident_pages, 1200);
  auto status = self.Status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->name, "agent x");
  EXPECT_EQ(status->vm_rss_kb, 4800);
  auto boot = self.BootTime();
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(*boot, 1700000000);
  // Four entries, one of which would be the descriptor that lists a live fd directory.
  EXPECT_EQ(self.CountOpenFds(), 3);
}

TEST(SelfProcTest, MissingFilesAreErrors) {
  support::TempHost t;
  // The file exists, so BootTime fails on its content; the last check of this test covers a root
  // that is not there at all.
  t.Write("proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\n");  // no btime line
  const SelfProc self(t.fs());
  EXPECT_FALSE(self.Stat());
  EXPECT_FALSE(self.Statm());
  EXPECT_FALSE(self.Status());
  EXPECT_FALSE(self.BootTime());
  EXPECT_EQ(self.CountOpenFds(), -1);
  EXPECT_FALSE(SelfProc(HostFs::UnderRoot("/nonexistent")).BootTime());
}

TEST(SelfProcTest, TaskIdsMountTableAndCommandLine) {
  support::TempHost t;
  t.Write("proc/self/task/77/stat", "");
  t.Write("proc/self/task/78/stat", "");
  // Not a number, so it must not turn up among the ids.
  t.Write("proc/self/task/.hidden", "");
  t.Write("proc/self/mounts", "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n");
  // The explicit length of 11 keeps the embedded zero bytes: 5 + 1 for agent, 2 + 1 for -c, 1 + 1
  // for x. Built from the pointer alone, the string would end after agent.
  t.Write("proc/self/cmdline", std::string("agent\0-c\0x\0", 11));
  const SelfProc self(t.fs());
  std::vector<int32_t> ids = self.TaskIds();
  std::sort(ids.begin(), ids.end());  // a fixture directory lists in no fixed order
  EXPECT_EQ(ids, (std::vector<int32_t>{77, 78}));
  auto mounts = self.Mounts();
  ASSERT_TRUE(mounts) << mounts.error().text;
  EXPECT_EQ(*mounts, "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n");
  auto cmdline = self.Cmdline();
  ASSERT_TRUE(cmdline) << cmdline.error().text;
  EXPECT_EQ(*cmdline, std::string("agent\0-c\0x\0", 11));
  const SelfProc missing(HostFs::UnderRoot("/nonexistent"));
  EXPECT_TRUE(missing.TaskIds().empty());
  EXPECT_FALSE(missing.Mounts());
  EXPECT_FALSE(missing.Cmdline());

  // The real process: the calling thread and one started before the listing.
  std::atomic<pid_t> worker_tid{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    worker_tid = ::gettid();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (worker_tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The worker has published its id and loops until done is set, so it is sure to be listed;
  // setting done earlier could let it exit first.
  const std::vector<int32_t> real = SelfProc::Real().TaskIds();
  done = true;
  worker.join();
  EXPECT_NE(std::find(real.begin(), real.end(), ::gettid()), real.end());
  EXPECT_NE(std::find(real.begin(), real.end(), worker_tid.load()), real.end());
  EXPECT_TRUE(SelfProc::Real().Mounts().has_value());
}

TEST(SelfProcTest, RealProcessAndOneClockTickSource) {
  const SelfProc self = SelfProc::Real();
  auto stat = self.Stat();
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_GE(stat->num_threads, 1);
  auto boot = self.BootTime();
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_LE(*boot, time(nullptr));
  EXPECT_GE(self.CountOpenFds(), 3);  // at least the standard descriptors
  EXPECT_EQ(ClockTicks(), ::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(PageSize(), ::sysconf(_SC_PAGESIZE));
}

}  // namespace
}  // namespace host
