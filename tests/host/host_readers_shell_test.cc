/*
 * Tests the host readers that stand in for or run shell tools: the ss socket summary, the top
 * process list, the descriptor count and the lookup of cut process names. Parsers get fixed text
 * and, for top, fake tools that record what they were asked. Other tests run the real tool and
 * skip when it is not installed, or fork a child in a known state and compare the in-process
 * result with the shell pipeline's output. In those a byte over a pipe tells the parent that the
 * child is ready, and the child is killed and reaped before the test looks at a vanished pid.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/file.h"
#include "host/host_readers.h"
#include "support/log_capture.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using support::HasLogLine;
using support::LogCapture;

bool HaveTool(const char* name) {
  // The name goes into the shell command unquoted, so callers must pass a plain tool name. The
  // result is 0 only if the shell ran and found the tool, and that is what the caller tests.
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class HostReaderShellTest : public testing::Test {
 protected:
  core::RealClock clock_;  // draws the job ids
  void SetUp() override { LogCapture::Get(); }
};

// ---- ss summary ----

TEST_F(HostReaderShellTest, ParseSocketSummaryTable) {
  struct Case {
    const char* name;
    std::string output;
    SocketSummary want;
  };
  // The summary holds the same three keys whatever ss printed. A state that is absent, or whose
  // count is missing or no number, is present with 0, so readers can use at() without a check.
  const Case cases[] = {
      {"established and listening only",
       "ESTAB 12\nLISTEN 5\n",
       {{"ESTAB", 12}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}},
      {"all three, other states ignored",
       "SYN-SENT 2\nCLOSE-WAIT 3\nTIME-WAIT 140\nESTAB 7\nFIN-WAIT-2 1\n",
       {{"ESTAB", 7}, {"TIME-WAIT", 140}, {"CLOSE-WAIT", 3}}},
      {"a count that is no number is 0",
       "ESTAB many\nTIME-WAIT\n",
       {{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}},
      {"nothing printed", "", {{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSocketSummary(c.output), c.want) << c.name;
}

TEST_F(HostReaderShellTest, SocketStatSummaryOnThisHost) {
  if (!HaveTool("ss")) GTEST_SKIP() << "ss is not installed";
  // One established loopback connection: two ESTAB sockets at least.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0 from the value initialisation, so the kernel picks a free one. The
  // getsockname call below writes that port back into addr, which is then used to connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // One thread can play both ends because the kernel completes a loopback connection into the
  // listen backlog before accept is called.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);

  // The summary has to be taken while both ends are open, since closing them ends the ESTAB state.
  // The sockets are closed before the result is asserted, so a failed reading does not leak them.
  auto summary = SocketStatSummary(clock_);
  ::close(server);
  ::close(client);
  ::close(listener);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->size(), 3u);
  // Other connections on the machine may add to the count, so only a lower bound can be checked.
  EXPECT_GE(summary->at("ESTAB"), 2);
  EXPECT_GE(summary->at("TIME-WAIT"), 0);
}

// ---- top ----

constexpr std::string_view kTopOutput =
    "top - 10:21:34 up 12 days,  3:02,  2 users,  load average: 0.52, 0.58, 0.59\n"
    "Tasks: 231 total,   1 running, 230 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s):  3.1 us,  1.6 sy,  0.0 ni, 95.3 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
    "MiB Mem :  15928.7 total,   7857.0 free,   2588.6 used,   5483.1 buff/cache\n"
    "MiB Swap:   2048.0 total,   1791.5 free,    256.5 used.  12617.5 avail Mem\n"
    "\n"
    "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n"
    "  41231 alice     20   0   12088   4096   3328 R  12.5   0.0   0:00.02 top\n"
    "  41232 alice     20   0   12088   4096\n"
    "   1187 mysql     20   0 2419224 412332  36224 S   6.2   2.5  41:12.77 mysqld\n"
    "    731 root      20   0   15432   9104   7552 S   3.1   0.1   0:03.12 sshd\n"
    "   2210 bob       20   0  812332  61234  40122 S   1.0   0.4   3:21.01 python3+\n"
    "   3301 carol     20   0  212332  11234  10122 S   x.0   0.1   0:21.01 worker\n"
    "   4401 dave      20   0  112332  21234  20122 S   0.5   0.1   0:01.01 gone\n"
    "      1 root      20   0  168592  13112   8440 S   0.0   0.1   0:09.41 systemd\n";

// Stands in for the tools that ParseTop calls and records the order of the calls. The lambdas
// capture this, so the object must outlive the TopTools it hands out. A count is the length of the
// pid plus 10, padded like command output: pid 1187 gives " 14\n" and must end up as 14.
struct FakeTools {
  std::vector<std::string> counted;  // pids whose descriptors were counted
  std::vector<std::string> named;    // names handed to the name lookup
  TopTools Tools() {
    TopTools t;
    t.count_fds = [this](std::string_view pid) -> std::expected<std::string, std::string> {
      counted.emplace_back(pid);
      if (pid == "4401") return std::unexpected(std::string("exit status 2"));
      return std::string(" ") + std::to_string(pid.size() + 10) + "\n";
    };
    t.process_name = [this](const std::string& name, uint32_t pid) {
      named.push_back(name);
      return name.ends_with('+') ? "python3-" + std::to_string(pid) : name;
    };
    return t;
  }
};

// The two recorded lists show the order of work on a line. The descriptors of 3301 are counted
// although its %CPU is "x.0", but its name is never looked up, so the lookup comes after the count
// and the numbers have succeeded. A line that fails there still uses up one of the five places.
TEST_F(HostReaderShellTest, ParseTopExaminesFiveProcessLinesAfterTheHeader) {
  FakeTools fake;
  LogCapture& log = LogCapture::Get();
  const size_t mark = log.Mark();
  std::vector<TopUsage> got = ParseTop(kTopOutput, fake.Tools());

  // top itself and the short line do not count; the next five lines do,
  // including the two that give no record; systemd is the sixth.
  EXPECT_THAT(fake.counted, ElementsAre("1187", "731", "2210", "3301", "4401"));
  EXPECT_THAT(fake.named, ElementsAre("mysqld", "sshd", "python3+"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (TopUsage{1187, "mysqld", "mysql", 6.2, 2.5, 14}));
  EXPECT_EQ(got[1], (TopUsage{731, "sshd", "root", 3.1, 0.1, 13}));
  EXPECT_EQ(got[2], (TopUsage{2210, "python3-2210", "bob", 1.0, 0.4, 14}));

  const std::string written = log.Since(mark);
  EXPECT_TRUE(HasLogLine(written, "ERROR",
                         "[sys][Top] exec cmd:ls -f /proc/4401/fd/|wc -l failed, error:exit "
                         "status 2"))
      << written;
  EXPECT_THAT(written, HasSubstr("[sys][top] parse %CPU x.0 as a number failed"));
}

TEST_F(HostReaderShellTest, ParseTopWithoutHeaderOrProcessesGivesNothing) {
  const std::string_view cases[] = {
      "",
      // No header line: the process lines are not recognised.
      "  1187 mysql 20 0 2419224 412332 36224 S 6.2 2.5 41:12.77 mysqld\n",
      // Header only.
      "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n",
  };
  for (std::string_view output : cases) {
    FakeTools fake;
    EXPECT_THAT(ParseTop(output, fake.Tools()), IsEmpty()) << output;
    EXPECT_THAT(fake.counted, IsEmpty()) << output;
  }
}

TEST_F(HostReaderShellTest, ParseTopNeverPutsAFieldThatIsNoPidIntoACommand) {
  FakeTools fake;
  const std::string output =
      "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n"
      "  1;reboot mysql 20 0 2419224 412332 36224 S 6.2 2.5 41:12.77 mysqld\n"
      "  731 root 20 0 15432 9104 7552 S 3.1 0.1 0:03.12 sshd\n";
  std::vector<TopUsage> got = ParseTop(output, fake.Tools());
  // The pid text becomes part of a shell command in TopFdCommand, so "1;reboot" has to be dropped
  // before the count is asked for. The line after it is still read.
  EXPECT_THAT(fake.counted, ElementsAre("731"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, 731u);
}

TEST_F(HostReaderShellTest, ParseTopRefusesAPidBeyondTheRangeOfPids) {
  FakeTools fake;
  const std::string output =
      "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n"
      "  65555555555555555555555555555555500 mysql 20 0 1 1 1 S 6.2 2.5 41:12.77 mysqld\n"
      "  4294967296 mysql 20 0 1 1 1 S 6.2 2.5 41:12.77 mysqld\n"
      "  4294967295 root 20 0 15432 9104 7552 S 3.1 0.1 0:03.12 sshd\n";
  std::vector<TopUsage> got = ParseTop(output, fake.Tools());
  // A pid must fit 32 bits without wrapping. 4294967296 is 2^32 and would turn into 0 if it were
  // cut, while 4294967295 is the largest value that passes.
  EXPECT_THAT(fake.counted, ElementsAre("4294967295"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, 4294967295u);
}

TEST_F(HostReaderShellTest, TopCommandCountsDescriptors) {
  // With -f, ls also lists "." and "..", so the printed number is two more than the open
  // descriptors.
  EXPECT_EQ(TopFdCommand("731"), "ls -f /proc/731/fd/|wc -l");
}

// The in-process count must print what the pipeline prints, for a process with descriptors
// that hold still (a sleeping child with six), a vanished pid and a text that is no pid.
TEST_F(HostReaderShellTest, DescriptorCountMatchesTheLsPipeline) {
  auto pipeline = [](const std::string& pid) {
    std::string out;
    // The braces make the redirection cover the whole pipeline, so the complaint of ls about a
    // missing directory stays out of the test output while wc still prints its count.
    FILE* p = ::popen(("{ " + TopFdCommand(pid) + "; } 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[64];
    while (::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
  };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits whatever the test process has open. Closing everything from 3 up, except
    // the write end of the pipe, leaves a number of descriptors that the test can know.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ready[1]) ::close(fd);
    }
    // Five descriptors: 0, 1, 2, the word's pipe end and one more; then the word.
    if (::dup(ready[1]) < 0) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  const std::string pid = std::to_string(child);
  // The count passes 7 on its way down while the child closes what it inherited: its word
  // says when it is done.
  char word = 0;
  // The parent has closed its own write end, so a child that exits early gives end of file and a
  // failed assertion here instead of a read that never returns.
  ASSERT_EQ(::read(ready[0], &word, 1), 1);
  ::close(ready[0]);
  // Five descriptors plus the "." and ".." entries make 7.
  EXPECT_EQ(CountFdsLikeLs(pid), "7\n");
  EXPECT_EQ(CountFdsLikeLs(pid), pipeline(pid));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // By now the child is killed and reaped, so its pid stands for a process that has gone.
  for (const std::string& other : {pid, std::string("4294967295"), std::string("self/..")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(CountFdsLikeLs(other), pipeline(other));
  }
}

TEST_F(HostReaderShellTest, TopOnThisHost) {
  if (!HaveTool("top")) GTEST_SKIP() << "top is not installed";
  auto top = Top(clock_);
  ASSERT_TRUE(top.has_value()) << top.error();
  EXPECT_LE(top->size(), 5u);
  for (const TopUsage& u : *top) {
    EXPECT_NE(u.process, "top");
    EXPECT_FALSE(u.user.empty());
    EXPECT_GE(u.cpu, 0);
    EXPECT_GE(u.file, 0);
  }
}

TEST_F(HostReaderShellTest, PostProcessNameReplacesACutName) {
  EXPECT_EQ(PostProcessName("sshd", 1), "sshd");  // not cut: unchanged

  auto status = core::ToString("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  const size_t at = status->find("Name:");
  ASSERT_NE(at, std::string::npos);
  // Takes the text between "Name:" and the end of the line, then drops the tab. For "Name:\tabc\n"
  // at 0, the newline is at 9, so 9 - 0 - 5 = 4 characters are taken, "\tabc", leaving "abc".
  std::string own = status->substr(at + 5, status->find('\n', at) - at - 5);
  own.erase(0, own.find_first_not_of(" \t"));
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(PostProcessName("coll+", pid), own);

  // No such process: the status read gives nothing and the cut name stays.
  EXPECT_EQ(PostProcessName("gone+", 4194399), "gone+");
}

// The in-process read gives what the grep|awk pipeline gives: a name with spaces (awk keeps its
// first word), a plain one, and no process.
TEST_F(HostReaderShellTest, PostProcessNameMatchesTheGrepPipeline) {
  auto pipeline = [](pid_t pid) {
    const std::string command =
        "{ grep 'Name:' /proc/" + std::to_string(pid) + "/status |awk '{print $2}'; } 2>/dev/null";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    std::erase(out, '\n');
    return out;
  };
  for (const char* comm : {"web content x", "plainname"}) {
    SCOPED_TRACE(comm);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_NAME, comm);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char c;
    // The child writes its byte after prctl, so once this read returns the new name is visible in
    // its status file.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const std::string want = pipeline(child);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(PostProcessName("cut+", static_cast<uint32_t>(child)), want);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(pipeline(child), "");
    // With the process reaped, the lookup finds nothing and the cut name is returned as it came.
    EXPECT_EQ(PostProcessName("cut+", static_cast<uint32_t>(child)), "cut+");
  }
}

}  // namespace
}  // namespace host
