#include "host/proc_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "host/host_readers_internal.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/poll.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace ri = readers_internal;

std::string StatLine(int pid, std::string_view comm, int threads, int utime = 10) {
  return std::to_string(pid) + " (" + std::string(comm) + ") S 1 " + std::to_string(pid) + " " +
         std::to_string(pid) + " 0 -1 0 0 0 0 0 " + std::to_string(utime) + " 5 0 0 20 0 " +
         std::to_string(threads) + " 0 10000 1000 16 0\n";
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Splits a ps line into its ten columns and the command.
std::vector<std::string> Columns(std::string_view line) {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) {
    line = ri::Trim(line);
    const size_t end = line.find_first_of(ri::kSpace);
    out.emplace_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  out.emplace_back(ri::Trim(line));
  return out;
}

std::map<std::string, std::vector<std::string>> ByPid(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  ri::ForEachLine(text, [&](std::string_view line) {
    auto c = Columns(line);
    if (c[1] != "PID") out[c[1]] = std::move(c);
  });
  return out;
}

// A child that waits (or, busy, spins) until it is killed, started by fork and prepared by setup
// in the child.
class Child {
 public:
  template <typename F>
  explicit Child(F setup, bool busy = false) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      setup();
      (void)!::write(ready[1], "x", 1);
      std::atomic<uint64_t> spins{0};
      for (;;) busy ? (void)spins.fetch_add(1, std::memory_order_relaxed) : (void)::pause();
    }
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ProcTableTest, OneReadPerProcessAndAnEndedProcessCostsOnlyItself) {
  support::TempHost host;
  host.Write("proc/10/stat", StatLine(10, "a b)", 3));
  host.Write("proc/20/stat", StatLine(20, "c", 1));
  host.Mkdir("proc/30");                          // ended between the listing and the read
  host.Write("proc/40/stat", "40 (broken) S\n");  // no reading
  host.Mkdir("proc/net");
  auto t = ReadProcTable(host.fs(), core::SteadyTime{});
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->procs.size(), 2u);
  EXPECT_EQ(t->procs[0].comm, "a b)");
  EXPECT_EQ(t->procs[0].num_threads, 3);
  EXPECT_EQ(t->Find(20)->pid, 20);
  EXPECT_EQ(t->Find(30), nullptr);
  EXPECT_EQ(t->unread, (std::vector<int32_t>{30, 40}));
  ASSERT_EQ(t->failed.size(), 1u);
  EXPECT_EQ(t->failed[0].first, 40);

  // Threads: the fields of the readings, the task listing for the pids without one.
  host.Write("proc/sys/kernel/pid_max", "100\n");
  host.Mkdir("proc/40/task/40");
  host.Mkdir("proc/40/task/41");
  auto threads = ProcessPercentThread(host.fs(), &*t);
  ASSERT_TRUE(threads) << threads.error();
  ASSERT_TRUE(threads->has_value());
  EXPECT_EQ((*threads)->count, 3 + 1 + 2);
  EXPECT_DOUBLE_EQ((*threads)->used_percent, 6);

  support::TempHost empty;
  EXPECT_FALSE(ReadProcTable(empty.fs(), core::SteadyTime{}));
}

TEST(ProcTableTest, ATableIsSharedForHalfASecond) {
  support::TempHost host;
  host.Write("proc/10/stat", StatLine(10, "a", 1));
  support::FakeClock clock;
  ProcTableSource source(host.fs(), clock);
  auto first = source.Get();
  ASSERT_TRUE(first) << first.error();
  host.Write("proc/20/stat", StatLine(20, "b", 1));
  clock.Advance(400ms);
  auto shared = source.Get();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get(), first->get());  // no second walk
  EXPECT_EQ((*shared)->procs.size(), 1u);
  // A consumer that needs a later reading gets a new walk, which is then the shared one.
  auto later = source.Get((*first)->taken + 1ms);
  ASSERT_TRUE(later);
  EXPECT_NE(later->get(), first->get());
  EXPECT_EQ((*later)->procs.size(), 2u);
  clock.Advance(600ms);
  EXPECT_NE(source.Get()->get(), later->get());
}

TEST(ProcTableTest, TheTableBeforeTheLastIsKeptAndWalksAreCounted) {
  support::TempHost host;
  host.Write("proc/10/stat", StatLine(10, "a", 1));
  support::FakeClock clock;
  ProcTableSource source(host.fs(), clock);
  auto first = source.GetWithPrevious();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->previous, nullptr);
  EXPECT_EQ(source.walks(), 1u);
  clock.Advance(1s);
  auto second = source.GetWithPrevious();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->previous, first->last);
  EXPECT_NE(second->last, first->last);
  // Sharing the last table keeps the one before it, and costs no walk.
  clock.Advance(100ms);
  auto shared = source.GetWithPrevious();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->last, second->last);
  EXPECT_EQ(shared->previous, first->last);
  EXPECT_EQ(source.Get()->get(), second->last.get());
  EXPECT_EQ(source.walks(), 2u);
  // Only two tables are held: the first is let go after the third walk.
  std::weak_ptr<const ProcTable> oldest = first->last;
  first = std::unexpected(std::string());
  second = std::unexpected(std::string());
  shared = std::unexpected(std::string());
  clock.Advance(1s);
  auto third = source.GetWithPrevious();
  ASSERT_TRUE(third);
  EXPECT_TRUE(oldest.expired());
  EXPECT_EQ(source.walks(), 3u);
}

// Whether this process holds a descriptor open on /proc/<pid>/stat.
bool HoldsStatFileOf(pid_t pid) {
  const std::string want = "/proc/" + std::to_string(pid) + "/stat";
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec).string() == want) return true;
  }
  return false;
}

// A child that waits until it is killed, made by clone3 under the pid asked for (set_tid, which
// needs the administrator's capability) and named name; error() is clone3's errno when it failed.
class ChildAtPid {
 public:
  ChildAtPid(pid_t pid, const char* name) {
    int ready[2];
    if (::pipe(ready) != 0) {
      error_ = errno;
      return;
    }
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&pid);
    args.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
      ::prctl(PR_SET_NAME, name);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    if (child < 0) error_ = errno;
    ::close(ready[1]);
    if (child > 0) {
      pid_ = static_cast<pid_t>(child);
      char c;
      (void)!::read(ready[0], &c, 1);
    }
    ::close(ready[0]);
  }
  ~ChildAtPid() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildAtPid(const ChildAtPid&) = delete;
  ChildAtPid& operator=(const ChildAtPid&) = delete;
  pid_t pid() const { return pid_; }
  int error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int error_ = 0;
};

// Kept stat descriptors give the same table as fresh opens, follow the processes they were
// opened for, and are closed for the processes that ended. A copied tree keeps none: its files
// would still read after they were removed.
TEST(ProcTableTest, StatFilesKeptOpenReadTheirProcessesAndCloseWithThem) {
  const HostFs fs(HostFs::Roots{});
  // A bound no host reaches, so that the child's file is kept whatever its pid.
  KeptWalk kept(1 << 20);
  auto child = std::make_unique<Child>([] { ::prctl(PR_SET_NAME, "kept-a"); });
  const pid_t pid = child->pid();
  auto first = ReadProcTable(fs, core::SteadyTime{}, &kept);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(kept.files(), first->procs.size());
  EXPECT_TRUE(HoldsStatFileOf(pid));

  auto kept_walk = ReadProcTable(fs, core::SteadyTime{}, &kept);
  auto fresh_walk = ReadProcTable(fs, core::SteadyTime{});
  ASSERT_TRUE(kept_walk && fresh_walk);
  for (const pid_t p : {pid, ::getpid()}) {
    const PidStat* a = kept_walk->Find(p);
    const PidStat* b = fresh_walk->Find(p);
    ASSERT_TRUE(a && b) << p;
    EXPECT_EQ(a->comm, b->comm);
    EXPECT_EQ(a->starttime, b->starttime);
    EXPECT_EQ(a->ppid, b->ppid);
  }
  EXPECT_EQ(kept_walk->Find(pid)->comm, "kept-a");

  child.reset();  // killed and reaped
  auto after = ReadProcTable(fs, core::SteadyTime{}, &kept);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Find(pid), nullptr);
  EXPECT_FALSE(HoldsStatFileOf(pid));
  // At most the bound: the lowest pids are kept.
  KeptWalk two(2);
  auto bounded = ReadProcTable(fs, core::SteadyTime{}, &two);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(two.files(), std::min<size_t>(2, bounded->procs.size()));
  EXPECT_TRUE(HoldsStatFileOf(bounded->procs[0].pid));

  support::TempHost host;
  host.Write("proc/10/stat", StatLine(10, "a", 1));
  KeptWalk none;
  ASSERT_TRUE(ReadProcTable(host.fs(), core::SteadyTime{}, &none));
  EXPECT_EQ(none.files(), 0u);
  std::filesystem::remove_all(host.path() / "proc/10");
  auto removed = ReadProcTable(host.fs(), core::SteadyTime{}, &none);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->procs.empty());
}

// A walk reads the pids of the walk before instead of listing /proc only while the kernel has
// handed out no pid since: a process started between two walks is always in the second.
TEST(ProcTableTest, AWalkListsProcAgainOnceAPidWasHandedOut) {
  const HostFs fs(HostFs::Roots{});
  KeptWalk kept;
  ASSERT_TRUE(ReadProcTable(fs, core::SteadyTime{}, &kept));
  for (int round = 0; round < 3; ++round) {
    Child child([] { ::prctl(PR_SET_NAME, "walk-new"); });
    auto t = ReadProcTable(fs, core::SteadyTime{}, &kept);
    ASSERT_TRUE(t) << t.error();
    ASSERT_NE(t->Find(child.pid()), nullptr) << round;
    EXPECT_EQ(t->Find(child.pid())->comm, "walk-new");
  }
  // Without a new pid the walk needs no listing (others on this host may start processes: it is
  // asked again until one walk saw none).
  size_t procs_listed = 0, procs_unlisted = 0;
  EXPECT_TRUE(support::PollUntil(
      [&] {
        auto earlier = ReadProcTable(fs, core::SteadyTime{}, &kept);
        const uint64_t unlisted = kept.unlisted_walks();
        auto later = ReadProcTable(fs, core::SteadyTime{}, &kept);
        if (!earlier || !later || kept.unlisted_walks() == unlisted) return false;
        procs_listed = earlier->procs.size();
        procs_unlisted = later->procs.size();
        return true;
      },
      15s, 1ms));
  EXPECT_GT(procs_unlisted, 0u);
  EXPECT_LE(procs_unlisted, procs_listed);
}

// A pid given with clone3's set_tid (as a checkpoint restore gives them) moves no pid cursor: the
// walk after it still lists /proc, since the count of tasks made moved. Needs the administrator's
// capability.
TEST(ProcTableTest, AProcessMadeWithSetTidIsInTheNextWalk) {
  const HostFs fs(HostFs::Roots{});
  std::string max_text;
  ASSERT_TRUE(core::ReadWholeFile("/proc/sys/kernel/pid_max", &max_text));
  const int64_t pid_max = std::stoll(max_text);
  int made = 0;
  for (int attempt = 0; attempt < 50 && made < 10; ++attempt) {
    KeptWalk kept;
    ASSERT_TRUE(ReadProcTable(fs, core::SteadyTime{}, &kept));
    ASSERT_TRUE(ReadProcTable(fs, core::SteadyTime{}, &kept));
    // A free pid far from the cursor.
    const pid_t tid =
        static_cast<pid_t>(400 + (::getpid() + 7919 * (attempt + 1)) % (pid_max - 400));
    const ChildAtPid child(tid, "pid-chosen");
    if (child.error() == EEXIST) continue;
    if (child.error() != 0) GTEST_SKIP() << "clone3 with set_tid: " << std::strerror(child.error());
    auto t = ReadProcTable(fs, core::SteadyTime{}, &kept);
    ASSERT_TRUE(t) << t.error();
    EXPECT_NE(t->Find(child.pid()), nullptr) << "pid " << child.pid();
    ++made;
  }
  EXPECT_GT(made, 0);
}

// A descriptor kept for a process that ended is not read for the next process under its pid:
// the new process is read from its own stat file. The pid is taken again with clone3's set_tid,
// which needs the administrator's capability.
TEST(ProcTableTest, AKeptStatFileIsNotReadForTheNextProcessUnderItsPid) {
  const HostFs fs(HostFs::Roots{});
  KeptWalk kept(1 << 20);
  auto first = std::make_unique<Child>([] { ::prctl(PR_SET_NAME, "pid-first"); });
  const pid_t pid = first->pid();
  auto before = ReadProcTable(fs, core::SteadyTime{}, &kept);
  ASSERT_TRUE(before) << before.error();
  ASSERT_NE(before->Find(pid), nullptr);
  ASSERT_TRUE(HoldsStatFileOf(pid));
  first.reset();

  const ChildAtPid second(pid, "pid-second");
  if (second.error() != 0) GTEST_SKIP() << "clone3 with set_tid: " << std::strerror(second.error());
  ASSERT_EQ(second.pid(), pid);
  auto after = ReadProcTable(fs, core::SteadyTime{}, &kept);
  ASSERT_TRUE(after) << after.error();
  const PidStat* now = after->Find(pid);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->comm, "pid-second");
}

// The descriptor count of the busiest processes is the line count of `ls -f /proc/PID/fd/`,
// "." and ".." included, whether procfs gives it as the directory's size or it is listed.
TEST(ProcTableTest, DescriptorCountsAreWhatLsListsOfTheFdDirectory) {
  std::vector<int> extra;
  for (int i = 0; i < 37; ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Child idle([] {});
  const HostFs fs(HostFs::Roots{});
  UserNames users(fs);
  auto table = ReadProcTable(fs, core::SteadyTime{});
  ASSERT_TRUE(table) << table.error();
  for (const pid_t pid : {::getpid(), idle.pid()}) {
    SCOPED_TRACE(pid);
    ProcTable one;
    const PidStat* st = table->Find(pid);
    ASSERT_NE(st, nullptr);
    one.procs = {*st};
    const std::vector<TopUsage> got = TopFromTables(one, one, fs, users, 1 << 20);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].file, std::stoi(CountFdsLikeLs(std::to_string(pid))));
  }
  for (int fd : extra) ::close(fd);
}

TEST(ProcTableTest, CpuShareBetweenTwoReadings) {
  PidStat a;
  a.utime = 100;
  a.stime = 50;
  a.starttime = 7;
  PidStat b = a;
  b.utime = 150;
  EXPECT_DOUBLE_EQ(CpuPercentBetween(&a, b, 0.5), 50.0 / ClockTicks() / 0.5 * 100);
  EXPECT_DOUBLE_EQ(CpuPercentBetween(&a, a, 1), 0);
  // Another process under the same pid, or one new to the table: all its time counts.
  b.starttime = 8;
  EXPECT_DOUBLE_EQ(CpuPercentBetween(&a, b, 2), 200.0 / ClockTicks() / 2 * 100);
  EXPECT_DOUBLE_EQ(CpuPercentBetween(nullptr, b, 2), 200.0 / ClockTicks() / 2 * 100);
  EXPECT_DOUBLE_EQ(CpuPercentBetween(&a, b, 0), 0);
}

TEST(ProcTableTest, UserNamesFromTheHostsPasswdAreCachedAndReread) {
  support::TempHost host;
  host.Write("etc/passwd",
             "root:x:0:0::/root:/bin/sh\nbad line\nsvc:x:42:42::/:/bin/false\n"
             "dup:x:42:42::/:/bin/false\n");
  UserNames users(host.fs());
  EXPECT_EQ(users.NameOf(0), "root");
  EXPECT_EQ(users.NameOf(42), "svc");  // the first line of a uid
  EXPECT_EQ(users.NameOf(7), "7");
  host.Write("etc/passwd", "root:x:0:0::/root:/bin/sh\nnewuser:x:7:7::/:/bin/false\n");
  EXPECT_EQ(users.NameOf(7), "newuser");
  EXPECT_EQ(users.NameOf(0), "root");
  EXPECT_EQ(UserColumn("systemd-timesync"), "systemd+");
  EXPECT_EQ(UserColumn("postgres"), "postgres");
}

TEST(ProcTableTest, PsColumnsFollowPsRules) {
  struct Case {
    int32_t tty_nr;
    std::string want;
  } ttys[] = {{0, "?"},
              {(136 << 8) | 3, "pts/3"},
              {(137 << 8) | 1, "pts/257"},
              {(4 << 8) | 1, "tty1"},
              {(4 << 8) | 65, "ttyS1"},
              {(5 << 8) | 1, "console"}};
  for (const Case& c : ttys) EXPECT_EQ(TtyName(c.tty_nr), c.want) << c.tty_nr;

  PidStat st;
  st.pid = 10;
  st.state = 'S';
  st.session = 10;
  st.pgrp = 10;
  st.tpgid = 10;
  st.num_threads = 4;
  st.nice = -5;
  PidStatus status;
  status.vm_lock_kb = 8;
  EXPECT_EQ(PsStatFlags(st, status), "S<Lsl+");
  st.nice = 19;
  st.session = 1;
  st.num_threads = 1;
  st.tpgid = -1;
  status.vm_lock_kb = 0;
  EXPECT_EQ(PsStatFlags(st, status), "SN");

  st.utime = 61 * ClockTicks();
  st.stime = 2 * ClockTicks();
  EXPECT_EQ(PsTime(st), "  1:03");
  st.utime = 0;
  st.stime = 0;
  EXPECT_EQ(PsTime(st), "  0:00");

  const std::time_t now = ::time(nullptr);
  std::tm today{};
  ::localtime_r(&now, &today);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &today);
  EXPECT_EQ(PsStart(now, now), hhmm);
  const std::time_t long_ago = now - 400 * 86400;
  std::tm then{};
  ::localtime_r(&long_ago, &then);
  EXPECT_EQ(PsStart(long_ago, now), std::to_string(then.tm_year + 1900));
}

// The lines built here against the real ps aux, line by line, the %CPU column aside: children
// of this test in the states that set STAT's flags, and a sample of the machine's processes.
TEST(ProcTableTest, PsLinesMatchTheRealPsAux) {
  if (RunCommand("command -v ps").empty()) GTEST_SKIP() << "ps is not installed";
  Child leader([] { ::setsid(); });
  Child niced([] {
    (void)!::nice(5);
    ::prctl(PR_SET_NAME, "niced child");
  });
  Child threaded([] {
    std::thread([] {
      for (;;) ::pause();
    }).detach();
  });
  // A zombie: a child that ended and is not reaped until the end of the test.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(support::PollUntil(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, zombie, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == zombie;
      },
      5s, 10ms));
  // The threaded child's second thread has started once its count shows it.
  ASSERT_TRUE(support::PollUntil(
      [&] {
        auto st = ProcHandle::Listed(HostFs(HostFs::Roots{}), threaded.pid()).Stat();
        return st && st->num_threads == 2;
      },
      5s, 10ms));

  const HostFs fs(HostFs::Roots{});
  UserNames users(fs);
  // Our lines from just before and just after ps ran: a machine process counts only where the
  // two agree, so that one that execs or changes state meanwhile (a test program ctest starts
  // beside this one) is not taken for a difference.
  auto earlier = ReadProcTable(fs, core::SteadyTime{});
  ASSERT_TRUE(earlier) << earlier.error();
  const std::string before = PsAuxText(*earlier, fs, users, PsContextOf(fs, ::time(nullptr)));
  const std::string real = RunCommand("ps aux");
  auto table = ReadProcTable(fs, core::SteadyTime{});
  ASSERT_TRUE(table) << table.error();
  const std::string ours = PsAuxText(*table, fs, users, PsContextOf(fs, ::time(nullptr)));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_EQ(Columns(ours.substr(0, ours.find('\n'))), Columns(real.substr(0, real.find('\n'))));

  const auto want = ByPid(real);
  const auto got = ByPid(ours);
  const auto got_before = ByPid(before);
  // Our children hold still: every column but %CPU.
  for (pid_t pid : {::getpid(), leader.pid(), niced.pid(), threaded.pid(), zombie}) {
    SCOPED_TRACE(pid);
    const std::string key = std::to_string(pid);
    ASSERT_TRUE(want.count(key) && got.count(key));
    std::vector<std::string> w = want.at(key);
    std::vector<std::string> g = got.at(key);
    w[2] = g[2] = "";
    // This process grows and runs.
    if (pid == ::getpid()) w[3] = g[3] = w[4] = g[4] = w[5] = g[5] = w[7] = g[7] = "";
    EXPECT_EQ(g, w);
  }
  EXPECT_EQ(got.at(std::to_string(leader.pid()))[7].find('s'), 1u);
  EXPECT_NE(got.at(std::to_string(niced.pid()))[7].find('N'), std::string::npos);
  EXPECT_NE(got.at(std::to_string(threaded.pid()))[7].find('l'), std::string::npos);
  EXPECT_NE(got.at(std::to_string(zombie))[10].find("<defunct>"), std::string::npos);

  // The machine's sleeping processes: the columns that do not move between the two readings.
  int compared = 0;
  for (const auto& [pid, w] : want) {
    auto it = got.find(pid);
    auto was = got_before.find(pid);
    if (it == got.end() || was == got_before.end() || w[7] != it->second[7] ||
        (w[7][0] != 'S' && w[7][0] != 'I')) {
      continue;
    }
    // A kernel worker's name says what work it does at the moment.
    if (w[10].starts_with("[kworker")) continue;
    const std::vector<std::string>& g = it->second;
    constexpr size_t kStill[] = {0, 1, 6, 7, 8, 9, 10};
    if (std::ranges::any_of(kStill, [&](size_t col) { return was->second[col] != g[col]; })) {
      continue;
    }
    SCOPED_TRACE(pid);
    for (size_t col : kStill) EXPECT_EQ(g[col], w[col]) << col;
    ++compared;
  }
  EXPECT_GT(compared, 3);
}

// Nanoseconds a process has run, from its schedstat.
uint64_t RunNanoseconds(pid_t pid) {
  std::string text;
  if (!core::ReadWholeFile("/proc/" + std::to_string(pid) + "/schedstat", &text)) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

// A busy child against the real top -bn1: its share is the CPU time the kernel gave it over the
// window (about 100 % on a quiet machine, less on a loaded one), and both agree on the fields
// that hold still.
TEST(ProcTableTest, TopFromTablesAgreesWithTheRealTop) {
  if (RunCommand("command -v top").empty()) GTEST_SKIP() << "top is not installed";
  Child busy([] { ::prctl(PR_SET_NAME, "busy loop"); }, /*busy=*/true);
  const HostFs fs(HostFs::Roots{});
  core::RealClock clock;
  ProcTableSource source(fs, clock);
  UserNames users(fs);
  const uint64_t ran_before = RunNanoseconds(busy.pid());
  auto before = source.Get();
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(300ms);
  auto after = source.Get((*before)->taken + 300ms);
  ASSERT_TRUE(after);
  const uint64_t ran_after = RunNanoseconds(busy.pid());
  auto mem = MemInfo(fs);
  ASSERT_TRUE(mem);
  const std::vector<TopUsage> ours = TopFromTables(**before, **after, fs, users, mem->mem_total);
  ASSERT_FALSE(ours.empty());
  EXPECT_LE(ours.size(), 5u);
  for (size_t i = 1; i < ours.size(); ++i) EXPECT_GE(ours[i - 1].cpu, ours[i].cpu);
  const double seconds = std::chrono::duration<double>((*after)->taken - (*before)->taken).count();
  const PidStat* spun = (*after)->Find(busy.pid());
  ASSERT_NE(spun, nullptr);
  const double share = CpuPercentBetween((*before)->Find(busy.pid()), *spun, seconds);
  // The stat file counts whole clock ticks (10 ms of the 300 ms window) and the schedstat reads
  // bracket the walks.
  const double ran = static_cast<double>(ran_after - ran_before) / 1e9 / seconds * 100;
  EXPECT_NEAR(share, ran, 15);
  EXPECT_LT(share, 130);
  // On a quiet machine the busy child leads; on a loaded one, when it is not among the five, each
  // of them was at least as busy.
  auto it = std::find_if(ours.begin(), ours.end(),
                         [&](const TopUsage& u) { return u.pid == uint32_t(busy.pid()); });
  if (ours.size() == 5 && it == ours.end()) {
    EXPECT_GE(ours.back().cpu + 0.1, share);
  }

  const std::string top = RunCommand("top -bn1 | head -20");
  // Memory shares are compared only for processes whose resident size held still from our
  // reading until after top's.
  auto settled = source.Get((*after)->taken + 1ms);
  ASSERT_TRUE(settled);
  TopTools tools;
  tools.count_fds = [](std::string_view pid) -> std::expected<std::string, std::string> {
    return CountFdsLikeLs(pid);
  };
  tools.process_name = PostProcessName;
  const std::vector<TopUsage> real = ParseTop(top, tools);
  ASSERT_FALSE(real.empty()) << top;
  // The fields that hold still agree for every process both list, the busy child included
  // whenever top ranks it among its five.
  auto r = std::find_if(real.begin(), real.end(),
                        [&](const TopUsage& u) { return u.pid == uint32_t(busy.pid()); });
  if (r != real.end()) {
    EXPECT_GT(r->cpu, 70);
  }
  int compared = 0;
  for (const TopUsage& t : real) {
    // A kernel worker's name says what work it does at the moment.
    if (t.process.starts_with("kworker")) continue;
    auto o =
        std::find_if(ours.begin(), ours.end(), [&](const TopUsage& u) { return u.pid == t.pid; });
    TopUsage mine;
    if (o != ours.end()) {
      mine = *o;
    } else {
      // Not ranked here: the same figures from a table of one process.
      ProcTable one;
      one.procs = (*after)->procs;
      std::erase_if(one.procs, [&](const PidStat& p) { return p.pid != int32_t(t.pid); });
      auto got = TopFromTables(one, one, fs, users, mem->mem_total);
      if (got.empty()) continue;  // ended meanwhile
      mine = got[0];
    }
    SCOPED_TRACE(t.pid);
    EXPECT_EQ(mine.user, t.user);
    EXPECT_EQ(mine.process, t.process);
    const PidStat* then = (*after)->Find(int32_t(t.pid));
    const PidStat* now = (*settled)->Find(int32_t(t.pid));
    if (then != nullptr && now != nullptr && then->rss_pages == now->rss_pages) {
      EXPECT_NEAR(mine.mem, t.mem, 0.15);
    }
    ++compared;
  }
  EXPECT_GT(compared, 0);
  if (it != ours.end()) {
    EXPECT_EQ(it->process, "busy");  // the first word of the short name, as top's field split
    EXPECT_EQ(it->file, static_cast<double>(std::stoi(CountFdsLikeLs(std::to_string(busy.pid())))));
  }
}

}  // namespace
}  // namespace host
