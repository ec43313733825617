/*
 * Runs real commands through the command runner and checks their outcome, captured output, elapsed
 * time and what became of their processes. Most tests build a Cmd, call Start, note the pid while
 * it is at hand, pass the Cmd to CmdRunWithTimeout and then read the captured bytes from it. The
 * GetCmdOutBytes helpers wrap that path in one call that gives either the output or an error text.
 * The fate of a process is read from the system itself: waitpid for direct children, /proc for
 * descendants that belong to another parent.
 */
#include "host/cmd_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace host {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// True once pid has ended: gone from /proc or a zombie waiting for its new parent.
bool Dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "123 (sleep) Z 1" the last ')' is at index 10 and the state letter at index
  // 12.
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

bool DeadWithin(pid_t pid, milliseconds limit) {
  auto end = Clock::now() + limit;
  // The state is probed before the deadline is looked at, so even a zero limit gets one probe.
  while (!Dead(pid)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// True when pid is no child of ours waiting to be reaped.
bool Reaped(pid_t pid) {
  int status;
  // A running child makes waitpid return 0 and a zombie child returns its pid, so both give false;
  // only ECHILD means someone already collected it. The call itself reaps a zombie it finds, so a
  // second call for the same pid would then say true.
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processes that a test lets escape its group; killed by pid at the end.
class CmdRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // These sleepers left the group that the runner kills, so without this they would outlive the
    // test by up to 30 s. A pid that has already ended only makes kill fail, which is ignored.
    for (pid_t pid : escaped_) ::kill(pid, SIGKILL);
  }
  std::vector<pid_t> escaped_;
  core::RealClock clock_;  // draws the job ids
};

TEST_F(CmdRunnerTest, OutcomesOfCommandsThatEndInTime) {
  struct Case {
    std::string command;
    std::string error;  // empty: success
    std::string out;
  };
  // `$$` is the shell's own pid, so the kill cases end the group leader by signal and not a child
  // of it. In the last case the shell itself starts well and reports 127 for the failed exec, so
  // Start still succeeds.
  for (const Case& c : std::vector<Case>{
           {"printf 'a\\nb\\n'", "", "a\nb\n"},
           {"true", "", ""},
           {"echo partial; exit 1", "exit status 1", "partial\n"},
           {"exit 3", "exit status 3", ""},
           {"echo to-stderr >&2", "", ""},  // standard error of a shell command is dropped
           {"kill -TERM $$", "signal: terminated", ""},
           {"kill -KILL $$", "signal: killed", ""},
           {"exec /nonexistent/program", "exit status 127", ""},
       }) {
    SCOPED_TRACE(c.command);
    Cmd cmd = Cmd::Shell(c.command);
    ASSERT_TRUE(cmd.Start().has_value());
    pid_t pid = cmd.pid();
    CmdRunResult r = CmdRunWithTimeout(cmd, milliseconds(5000), 7);
    EXPECT_FALSE(r.timed_out);
    // The error member holds a value when the run succeeded and the error text when it did not, so
    // has_value() being true is the good outcome throughout.
    if (c.error.empty()) {
      EXPECT_TRUE(r.error.has_value()) << r.error.error();
    } else {
      ASSERT_FALSE(r.error.has_value());
      EXPECT_EQ(r.error.error(), c.error);
    }
    EXPECT_EQ(cmd.stdout_bytes(), c.out);
    EXPECT_TRUE(Reaped(pid));
  }
}

TEST_F(CmdRunnerTest, CapturesStandardErrorApartWhenAsked) {
  Cmd cmd({"sh", "-c", "echo out; echo err >&2; echo out2"});
  cmd.set_capture_stderr(true);
  ASSERT_TRUE(cmd.Start().has_value());
  CmdRunResult r = CmdRunWithTimeout(cmd, milliseconds(5000), 1);
  EXPECT_TRUE(r.error.has_value());
  EXPECT_EQ(cmd.stdout_bytes(), "out\nout2\n");
  EXPECT_EQ(cmd.stderr_bytes(), "err\n");
}

TEST_F(CmdRunnerTest, OutputLargerThanThePipeBufferArrivesWhole) {
  // 4 MiB from a grandchild in a pipeline: far past the 64 KiB pipe buffer.
  auto out = GetCmdOutBytesWithTimeout("head -c 4194304 /dev/zero | tr '\\0' x",
                                       milliseconds(20000), clock_);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->size(), 4194304u);
  EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);
}

TEST_F(CmdRunnerTest, OutputPastTheLimitIsReadAndDropped) {
  // 20 MB on each stream. The buffers are measured while the command still holds them.
  constexpr size_t kLimit = size_t{1} << 20;
  const int64_t rss_before = support::RssKiB(::getpid());
  // The two pipelines run one after the other. If the runner stopped reading at the limit, the
  // pipe would fill, the writer would block and the run would end in a time-out.
  Cmd cmd({"sh", "-c",
           "head -c 20000000 /dev/zero | tr '\\0' o; head -c 20000000 /dev/zero | tr '\\0' e >&2"});
  cmd.set_capture_stderr(true);
  cmd.set_output_limit(kLimit);
  ASSERT_TRUE(cmd.Start().has_value());
  CmdRunResult r = CmdRunWithTimeout(cmd, milliseconds(20000), 1);
  const int64_t rss_grown = support::RssKiB(::getpid()) - rss_before;
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.error.has_value()) << r.error.error();  // the child was never blocked
  EXPECT_TRUE(cmd.output_cut());
  // The size counters count every byte read, 20000000 here, while the kept bytes stop at 1048576.
  EXPECT_EQ(cmd.stdout_size(), 20000000u);
  EXPECT_EQ(cmd.stderr_size(), 20000000u);
  EXPECT_EQ(cmd.stdout_bytes().size(), kLimit);
  EXPECT_EQ(cmd.stdout_bytes().find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(cmd.stderr_bytes().size(), kLimit);
  EXPECT_EQ(cmd.stderr_bytes().find_first_not_of('e'), std::string::npos);
  // The bound is 16 MiB: ample for two kept buffers of 1 MiB, yet well below the 40 MB that passed
  // through.
  EXPECT_LT(rss_grown, 16 << 10) << "KiB";

  // Exactly at the limit nothing is cut.
  Cmd at_limit = Cmd::Shell("head -c 1048576 /dev/zero");
  at_limit.set_output_limit(kLimit);
  ASSERT_TRUE(at_limit.Start().has_value());
  EXPECT_TRUE(CmdRunWithTimeout(at_limit, milliseconds(20000), 1).error.has_value());
  EXPECT_FALSE(at_limit.output_cut());
  EXPECT_EQ(at_limit.stdout_bytes().size(), kLimit);
}

TEST_F(CmdRunnerTest, EndlessWriterEndsAtItsTimeOutWithItsOutputBounded) {
  constexpr size_t kLimit = size_t{1} << 20;
  const int64_t rss_before = support::RssKiB(::getpid());
  // Started without a shell. `yes` never ends by itself, so only the time-out can finish this run.
  Cmd cmd({"yes"});
  cmd.set_output_limit(kLimit);
  ASSERT_TRUE(cmd.Start().has_value());
  CmdRunResult r = CmdRunWithTimeout(cmd, milliseconds(1000), 1);
  const int64_t rss_grown = support::RssKiB(::getpid()) - rss_before;
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(cmd.output_cut());
  EXPECT_EQ(cmd.stdout_bytes().size(), kLimit);
  EXPECT_GT(cmd.stdout_size(), kLimit);
  EXPECT_LT(rss_grown, 16 << 10) << "KiB";
}

TEST_F(CmdRunnerTest, GetCmdOutBytesRefusesOutputPastTheDefaultLimit) {
  EXPECT_EQ(Cmd::Shell("true").output_limit(), kDefaultOutputLimit);
  auto out =
      GetCmdOutBytesWithTimeout("head -c " + std::to_string(kDefaultOutputLimit + 1) + " /dev/zero",
                                milliseconds(20000), clock_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "[sys][getCmdOutBytes] exec cmd failed, error.");
}

TEST_F(CmdRunnerTest, TimeOutTooLongForTheClockDoesNotKillAtOnce) {
  // In nanoseconds, 2^62 ms is far beyond 64 bits, so a plain "now + timeout" could wrap into the
  // past and kill the command at once. The 0.1 s sleep gives such an early kill time to show.
  for (milliseconds timeout : {milliseconds::max(), milliseconds(int64_t{1} << 62)}) {
    SCOPED_TRACE(timeout.count());
    Cmd cmd = Cmd::Shell("sleep 0.1; echo done");
    ASSERT_TRUE(cmd.Start().has_value());
    CmdRunResult r = CmdRunWithTimeout(cmd, timeout, 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.error.has_value()) << r.error.error();
    EXPECT_EQ(cmd.stdout_bytes(), "done\n");
  }
}

TEST_F(CmdRunnerTest, StartFailureIsTheRunsError) {
  Cmd cmd({"/nonexistent/program", "arg"});
  auto started = cmd.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error(), HasSubstr("/nonexistent/program"));
  // Running a command whose Start failed hands back that same start error, and it does not count
  // as a time-out.
  CmdRunResult r = CmdRunWithTimeout(cmd, milliseconds(1000), 2);
  EXPECT_FALSE(r.timed_out);
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.error.error(), started.error());

  // Without any Start call the run must also end in an error, not in a wait or a time-out.
  Cmd never_started = Cmd::Shell("true");
  CmdRunResult r2 = CmdRunWithTimeout(never_started, milliseconds(1000), 3);
  EXPECT_FALSE(r2.timed_out);
  EXPECT_FALSE(r2.error.has_value());
}

TEST_F(CmdRunnerTest, TimeoutKillsTheWholeGroupAndKeepsEarlierOutput) {
  // The shell prints its background child's pid and waits for it; both are in
  // the group, so both must die.
  Cmd cmd = Cmd::Shell("sleep 30 & echo $!; wait");
  ASSERT_TRUE(cmd.Start().has_value());
  pid_t leader = cmd.pid();
  auto t0 = Clock::now();
  CmdRunResult r = CmdRunWithTimeout(cmd, milliseconds(300), 42);
  double took = Seconds(Clock::now() - t0);
  EXPECT_TRUE(r.timed_out);
  // A time-out is told by timed_out alone; the error member still holds a value when the kill
  // worked.
  EXPECT_TRUE(r.error.has_value()) << r.error.error();
  // Slightly under the 300 ms limit, to leave room for timer rounding.
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(Reaped(leader));

  std::string out = cmd.stdout_bytes();
  ASSERT_FALSE(out.empty()) << "output written before the kill was lost";
  pid_t grandchild = std::stoi(out);
  // The grandchild is not a child of the test, so waitpid cannot judge it. Its end is polled for
  // because it may take a moment after the signal.
  EXPECT_TRUE(DeadWithin(grandchild, milliseconds(2000)));
  // If the group kill missed it, TearDown ends it.
  if (!Dead(grandchild)) escaped_.push_back(grandchild);
}

TEST_F(CmdRunnerTest, GetCmdOutBytesTimesOutAfterThreeSeconds) {
  auto t0 = Clock::now();
  // No limit is passed, so the bounds below pin the default of three seconds.
  auto out = GetCmdOutBytes("sleep 20", clock_);
  double took = Seconds(Clock::now() - t0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  EXPECT_GE(took, 2.95);
  EXPECT_LT(took, 5.0);
}

TEST_F(CmdRunnerTest, JobIdOfTheLogLinesIsDrawnFromTheClock) {
  support::FakeClock fake;
  int64_t asked = 0;
  // The fake records the bound it is asked for and returns a fixed number, which shows both the
  // range of the draw and that the result is used unchanged.
  fake.SetRand([&](int64_t n) {
    asked = n;
    return 417;
  });
  EXPECT_EQ(RandomJobId(fake), 417);
  EXPECT_EQ(asked, 1000);

  support::LogCapture& log = support::LogCapture::Get();
  // Taken before the run, so that only log lines written from here on can match.
  const size_t mark = log.Mark();
  EXPECT_FALSE(GetCmdOutBytesWithTimeout("sleep 5", milliseconds(100), fake));
  EXPECT_TRUE(log.WaitFor(mark, "will be killed,jobid:417"));
}

TEST_F(CmdRunnerTest, GetCmdOutBytesReportsFailureAndOutput) {
  auto failed = GetCmdOutBytes("echo something; exit 1", clock_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "[sys][getCmdOutBytes] exec cmd failed, error.");

  auto ok = GetCmdOutBytes("echo hello | tr a-z A-Z", clock_);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, "HELLO\n");
}

TEST_F(CmdRunnerTest, DescendantOutsideTheGroupDoesNotBlockTheCaller) {
  struct Case {
    const char* name;
    std::string command;
    milliseconds timeout;
    bool timed_out;
  };
  // The escaped sleeper keeps the output pipe open for 30 s in both cases.
  for (const Case& c : std::vector<Case>{
           {"leader ends", "setsid sleep 30 & echo $!", milliseconds(5000), false},
           {"leader killed", "setsid sleep 30 & echo $!; sleep 30", milliseconds(300), true},
       }) {
    SCOPED_TRACE(c.name);
    Cmd cmd = Cmd::Shell(c.command);
    ASSERT_TRUE(cmd.Start().has_value());
    pid_t leader = cmd.pid();
    auto t0 = Clock::now();
    CmdRunResult r = CmdRunWithTimeout(cmd, c.timeout, 5);
    double took = Seconds(Clock::now() - t0);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_TRUE(r.error.has_value()) << r.error.error();
    // For the killed leader this allows 0.3 + 1.5 = 1.8 s. For the leader that ends by itself it
    // would allow 6.5 s, hence the tighter check that follows.
    EXPECT_LT(took, Seconds(c.timeout) + 1.5);
    if (!c.timed_out) {
      EXPECT_LT(took, 1.0);
    }
    EXPECT_TRUE(Reaped(leader));
    ASSERT_FALSE(cmd.stdout_bytes().empty());
    pid_t escaped = std::stoi(cmd.stdout_bytes());
    // Registered before the remaining checks, so the sleeper is cleaned up whatever they find.
    escaped_.push_back(escaped);
    // It really left the group and is still alive: the kill did not reach it.
    EXPECT_NE(::getpgid(escaped), leader);
    EXPECT_FALSE(Dead(escaped));
  }
}

TEST_F(CmdRunnerTest, DestroyingAStartedCommandKillsAndReapsIt) {
  pid_t pid;
  {
    Cmd cmd = Cmd::Shell("sleep 30");
    ASSERT_TRUE(cmd.Start().has_value());
    pid = cmd.pid();
  }
  // Checked once, without polling: the destructor must have waited for the child before it
  // returned.
  EXPECT_TRUE(Reaped(pid));
}

TEST_F(CmdRunnerTest, ChildDoesNotInheritTheCallersSignalMaskOrIgnoredSignals) {
  // Daemons block their stop signals and ignore SIGPIPE; scripts must not
  // inherit either, or a pipeline like `yes | head` would never end.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  // Blocked and ignored signals both pass through exec by default, so the runner has to reset them
  // for the child.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  auto status = GetCmdOutBytes("grep -E '^Sig(Blk|Ign)' /proc/self/status", clock_);
  // With SIGTERM still blocked the shell would survive its own kill and sleep past the 3 s limit,
  // giving the time-out text instead of the failure text checked below.
  auto killed = GetCmdOutBytesWithTimeout("kill -TERM $$; sleep 5", milliseconds(3000), clock_);

  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  // The checks wait until the signal settings are restored, because a failed ASSERT returns at
  // once and would leave them changed for later tests.
  ASSERT_TRUE(status.has_value()) << status.error();
  // Only the ordinary signals 1-31 are checked: the C library's spawn leaves
  // its own two internal real-time signals ignored, and those are its business.
  std::istringstream lines(*status);
  std::string name, hex;
  int seen = 0;
  while (lines >> name >> hex) {
    // Signal n is bit n-1, so the mask covers 1 to 31. An inherited SIGTERM (15) would show as
    // 0x4000 and an ignored SIGPIPE (13) as 0x1000.
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & 0x7fffffffULL, 0u) << name << " " << hex;
    ++seen;
  }
  // Without this count, empty output would skip the loop and pass.
  EXPECT_EQ(seen, 2);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "[sys][getCmdOutBytes] exec cmd failed, error.");
}

TEST_F(CmdRunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 25;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each run echoes a text of its
    // own, such as "2-7", so output that strays between the 100 runs is noticed.
    threads.emplace_back([this, t, &wrong] {
      for (int i = 0; i < kRuns; ++i) {
        std::string want = std::to_string(t) + "-" + std::to_string(i);
        auto out = GetCmdOutBytesWithTimeout("echo " + want, milliseconds(10000), clock_);
        if (!out || *out != want + "\n") wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace host
