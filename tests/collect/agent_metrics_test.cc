#include "collect/agent_metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "host/cmd_runner.h"
#include "metrics/exposition.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"

namespace collect {
namespace {

using namespace std::string_literals;
using support::LogCapture;

// Whitespace around the id is dropped, so " 4242\n" gives 4242 and text made of blank lines counts
// as no process. Two ids are an error as well, since there is no telling which one to measure.
TEST(UpdaterPidTest, OneIdOrAReason) {
  EXPECT_EQ(UpdaterPidFrom(" 4242\n").value(), "4242");
  EXPECT_EQ(UpdaterPidFrom("").error(), "process not exist");
  EXPECT_EQ(UpdaterPidFrom("\n \n").error(), "process not exist");
  EXPECT_EQ(UpdaterPidFrom("12\n13\n").error(), "multiple process");
}

// The scan against pgrep itself, on real processes whose command lines hold a literal that no
// other process has: two sleeping children, one with the literal in an argument.
TEST(PgrepFullLikeTest, PrintsWhatPgrepPrints) {
  const std::string literal = "telvar3-pgrep-" + std::to_string(::getpid()) + "/bin/agent-update";
  const std::string argv0 = "/opt/" + literal;
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);  // the shell's sleep goes with it
      if (i == 0) {
        ::execl("/bin/sleep", argv0.c_str(), "30", static_cast<char*>(nullptr));
      } else {
        ::execl("/bin/sh", "sh", "-c", "sleep 30", literal.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    kids.push_back(pid);
  }
  core::RealClock clock;
  auto pgrep = [&] {
    host::Cmd cmd({"pgrep", "-f", literal});
    if (!cmd.Start()) return std::string("pgrep did not start");
    (void)host::CmdRunWithTimeout(cmd, std::chrono::seconds(3), host::RandomJobId(clock));
    return cmd.TakeStdout();
  };
  // Until both children have exec'd (a forked child still has this test's command line).
  std::string want;
  for (int i = 0; i < 300; ++i) {
    want = pgrep();
    if (std::count(want.begin(), want.end(), '\n') == 2) break;
    ::usleep(10'000);
  }
  EXPECT_EQ(PgrepFullLike(literal), want);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 2) << want;
  for (pid_t pid : kids) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(PgrepFullLike(literal), "");
}

// A process without a command line is matched by its short name, and a long command line is
// matched whole, as pgrep reads them.
TEST(PgrepFullLikeTest, ShortNamesAndLongCommandLines) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("pgrep-fixture-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto process = [&](const std::string& pid, const std::string& cmdline, const std::string& comm) {
    std::filesystem::create_directories(root / pid);
    std::ofstream(root / pid / "cmdline") << cmdline;
    std::ofstream(root / pid / "comm") << comm << "\n";
  };
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one and lose
  // --config.
  process("7", "/usr/bin/agent-update\0--config\0x\0"s, "agent-update");
  process("12", "", "agent-update");
  process("13", "", "kworker/0:1");
  // The literal starts after 70000 bytes, beyond the first 64 KiB, so reading just one such block
  // would not find it.
  process("20", std::string(70000, 'a') + "\0agent-update"s, "a");
  // Must not match: the NUL between arguments reads as a space, giving "agent update", and the
  // short name does not count when there is a command line.
  process("21", "agent\0update"s, "agent-update");
  // Its files would match, but the directory name is not a number and so not a process.
  process("self", "agent-update", "agent-update");
  // A fixture directory lists in no fixed order, unlike /proc.
  auto sorted_ids = [&](std::string_view literal) {
    std::string out = PgrepFullLike(literal, root.string());
    std::vector<std::string> ids;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
      ids.push_back(out.substr(start, end - start));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Ids are sorted as text, which puts 7 after 20.
  EXPECT_EQ(sorted_ids("agent-update"), (std::vector<std::string>{"12", "20", "7"}));
  EXPECT_EQ(sorted_ids("agent-update --config"), (std::vector<std::string>{"7"}));
  std::filesystem::remove_all(root);
}

// A process's stat line: pid, short name, state and start time.
std::string StatLine(int pid, std::string_view comm, char state = 'S', int start = 100) {
  return std::to_string(pid) + " (" + std::string(comm) + ") " + state +
         " 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 " + std::to_string(start) + " 1000 10 0\n";
}

// The updater scan reads a command line only for a process it has not seen (a new pid, a pid
// taken by another process, a process that exec'd), keeps only the processes of the last table,
// and prints what the full scan prints.
TEST(CmdlineMatchCacheTest, ReadsOnlyNewProcessesAndKeepsOnlyTheTablesOwn) {
  support::TempHost host;
  auto process = [&](int pid, std::string_view comm, const std::string& cmdline, char state = 'S',
                     int start = 100) {
    host.Write("proc/" + std::to_string(pid) + "/stat", StatLine(pid, comm, state, start));
    host.Write("proc/" + std::to_string(pid) + "/cmdline", cmdline);
  };
  const std::string literal = "agent-update/bin/agent-update";
  const std::string updater = "/opt/agent-update/bin/agent-update\0-c\0x\0"s;
  process(1, "init", "/sbin/init\0"s);
  process(2, "kthreadd", "");
  process(60, "agent-update", updater);
  process(70, "sh", "/bin/sh\0wrapper\0"s);
  CmdlineMatchCache cache(literal);
  struct Step {
    const char* what;
    std::function<void()> change;
    uint64_t reads;  // command lines read by this scan
    size_t kept;
    std::string out;
  };
  const Step steps[] = {
      {"first scan", [] {}, 4, 4, "60\n"},
      {"nothing new", [] {}, 0, 4, "60\n"},
      {"a fork of the updater", [&] { process(80, "agent-update", updater); }, 1, 5, "60\n80\n"},
      {"the wrapper execs the updater", [&] { process(70, "agent-update", updater); }, 1, 5,
       "60\n70\n80\n"},
      {"one ended, its pid taken by another",
       [&] {
         host.Remove("proc/80");
         process(60, "agent-update",
                 "/bin/sleep\0"
                 "30\0"s,
                 'S', 200);
       },
       1, 4, "70\n"},
      {"a zombie matches by its short name only", [&] { process(70, "agent-update", "", 'Z'); }, 0,
       3, ""},
      {"gone from the table, gone from the cache",
       [&] {
         host.Remove("proc/1");
         host.Remove("proc/60");
       },
       0, 1, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto table = host::ReadProcTable(host.fs(), core::SteadyTime{});
    ASSERT_TRUE(table) << table.error();
    const uint64_t reads = cache.reads();
    const std::string out = cache.Scan(*table, host.fs());
    EXPECT_EQ(cache.reads() - reads, step.reads);
    EXPECT_EQ(cache.size(), step.kept);
    EXPECT_EQ(out, step.out);
    EXPECT_EQ(out, PgrepFullLike(literal, *table, host.fs()));
  }
  // A process that rewrites its arguments after the first read keeps the line first read.
  process(90, "agent-update", updater);
  auto table = host::ReadProcTable(host.fs(), core::SteadyTime{});
  ASSERT_TRUE(table);
  EXPECT_EQ(cache.Scan(*table, host.fs()), "90\n");
  host.Write("proc/90/cmdline", "agent-update: idle"s);
  EXPECT_EQ(cache.Scan(*table, host.fs()), "90\n");
  EXPECT_EQ(PgrepFullLike(literal, *table, host.fs()), "");
}

// The one-second setup: the process groups, the updater scan and both process samplers share one
// walk of /proc a second, and each command line of the updater scan is read once.
TEST(ProcessWalksTest, OneWalkASecondAcrossTheGroupsAndTheSamplers) {
  support::TempHost host;
  host.Write("etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  host.Write("proc/meminfo", "MemTotal: 1048576 kB\n");
  host.Write("proc/stat", "cpu 1 1 1 1\nbtime 1700000000\n");
  host.Write("proc/uptime", "1000.0 900.0\n");
  host.Write("proc/sys/kernel/pid_max", "4194304\n");
  for (const auto& [pid, comm, cmdline] :
       {std::tuple{50, "telvar3-agent", "/usr/bin/telvar3-agent\0"s},
        std::tuple{60, "agent-update", "/opt/agent-update/bin/agent-update\0"s},
        std::tuple{70, "java", "java\0-jar\0a.jar\0"s}}) {
    const std::string dir = "proc/" + std::to_string(pid) + "/";
    host.Write(dir + "stat", StatLine(pid, comm));
    host.Write(dir + "cmdline", cmdline);
    host.Write(dir + "status", "Name:\tx\nUid:\t0\t0\t0\t0\nVmRSS:\t40 kB\n");
    host.Mkdir(dir + "fd");
  }
  support::FakeClock clock{/*auto_advance=*/true};
  metrics::Registry registry;
  ProcessCpuTable cpu;
  core::WatchLists watch;
  watch.Replace({core::MonitorProcess{"java", 1}}, {});
  ProcessCollectors procs(host.fs(), registry, clock, watch, cpu);
  auto cfg = std::make_shared<core::GlobalConfig>();
  AgentProbes probes;
  probes.check_addr = [](const std::string&) { return true; };
  probes.self_pid = 50;
  AgentCollectors agent(
      procs, cpu, [cfg] { return cfg; }, std::move(probes));
  const core::SteadyTime start = clock.SteadyNow();
  for (int second = 0; second < 10; ++second) {
    SCOPED_TRACE(second);
    ASSERT_TRUE(clock.SleepUntil({}, start + second * std::chrono::seconds(1)));
    // The groups of the second, all at 1 s.
    ASSERT_TRUE(procs.ProcessMetricsSafe());
    ASSERT_TRUE(procs.ProcessStatus());
    ASSERT_TRUE(procs.Top());
    ASSERT_TRUE(procs.ProcessPercent());
    auto self = agent.AgentMetrics();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->size(), 5u);  // the updater found
    // Each sampler measures a second, then waits one: they take turns.
    if (second % 2 == 0) {
      agent.UpdateProcessStat({});
    } else {
      procs.UpdateCommonProcessStat({});
    }
  }
  // Walks at 0 s and 0.2 s (the busiest processes' first window), then one a tick from 1.2 s
  // to 9.2 s; the samplers' second readings are of their pids' stat files only.
  EXPECT_NEAR(clock.Elapsed(), 10.2, 1e-9);
  EXPECT_EQ(procs.tables().walks(), 11u);
  EXPECT_EQ(agent.updater_lines().reads(), 3u);
  EXPECT_EQ(agent.updater_lines().size(), 3u);
  // The agent sampler between two ticks finds the updater in the last tick's table.
  ASSERT_TRUE(clock.SleepUntil({}, clock.SteadyNow() + std::chrono::milliseconds(700)));
  agent.UpdateProcessStat({});
  EXPECT_EQ(procs.tables().walks(), 11u);
  EXPECT_TRUE(cpu.GetProcessStat(60, clock.SteadyNow()));
}

// The total must be the number du prints for the same tree: hard links once, links not
// followed below the top, directories' own sizes counted, subdirectories summed.
TEST(DirectoryApparentBytesTest, TotalIsWhatDuPrints) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("du-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "spool/gray/deeper");
  std::ofstream(root / "spool/1702700000") << std::string(5000, 'x');
  std::ofstream(root / "spool/gray/1702700001") << std::string(123457, 'y');
  std::ofstream(root / "spool/gray/deeper/empty");
  fs::create_hard_link(root / "spool/1702700000", root / "spool/gray/deeper/again");
  fs::create_symlink("../1702700000", root / "spool/gray/link");
  fs::create_directory_symlink(root / "spool/gray", root / "spool/loop");
  fs::create_directory_symlink(root / "spool", root / "to-spool");

  core::RealClock clock;
  auto du = [&clock](const fs::path& p) {
    auto out = host::GetCmdOutBytes("du -sb '" + p.string() + "/' | cut -f1", clock);
    return out ? std::stoull(*out) : 0;
  };
  const uint64_t want = du(root / "spool");
  EXPECT_GT(want, 5000u + 123457u);
  EXPECT_EQ(DirectoryApparentBytes((root / "spool").string()), want);
  // A spool directory reached through a link is measured, not the link.
  EXPECT_EQ(DirectoryApparentBytes((root / "to-spool").string()), want);
  EXPECT_EQ(DirectoryApparentBytes((root / "missing").string()), 0u);
  fs::remove_all(root);
}

class AgentCollectorsTest : public ::testing::Test {
 protected:
  AgentCollectorsTest() {
    LogCapture::Get();
    // The agent (pid 50, 32 MiB resident) and an updater (pid 60, 8 MiB).
    for (auto [pid, pages] : {std::pair{50, 8192}, std::pair{60, 2048}}) {
      // Fields follow proc(5): 14 and 15 are CPU ticks, here 10 and 5, and 24 is resident pages.
      // With 4 KiB pages, 8192 pages are 32 MiB and 2048 are 8 MiB.
      host_.Write("proc/" + std::to_string(pid) + "/stat",
                  std::to_string(pid) + " (x) S 1 1 1 0 -1 0 0 0 0 0 10 5 0 0 20 0 1 0 1 1 " +
                      std::to_string(pages) + " 0\n");
    }
    cfg_->resend.datadir = spool_.root() + "/spool";
  }

  // The closure owns the pgrep text and returns a copy at each call, while the address probe reads
  // reachable_ through this, so the fixture must outlive the collectors.
  AgentCollectors Make(std::string pgrep_out) {
    AgentProbes probes;
    probes.check_addr = [this](const std::string& url) {
      urls_.push_back(url);
      return reachable_;
    };
    probes.retries = [] { return std::pair<int64_t, int64_t>{7, 3}; };
    probes.pgrep_updater = [out = std::move(pgrep_out)] { return out; };
    probes.self_pid = 50;
    return AgentCollectors(
        procs_, cpu_, [this] { return cfg_; }, std::move(probes));
  }
  static std::vector<std::string> Metrics(const CollectorResult& r) {
    std::vector<std::string> out;
    // The cast cuts off the fraction, so expected values are whole numbers rounded down.
    for (const auto& s : r.value()) out.push_back(s.metric + "=" + std::to_string(int(s.value)));
    return out;
  }

  support::TempHost host_;
  support::TempHost spool_;
  support::FakeClock clock_{/*auto_advance=*/true};
  metrics::Registry registry_;
  ProcessCpuTable cpu_;
  core::WatchLists watch_;
  ProcessCollectors procs_{host_.fs(), registry_, clock_, watch_, cpu_};
  std::shared_ptr<core::GlobalConfig> cfg_ = std::make_shared<core::GlobalConfig>();
  std::vector<std::string> urls_;
  bool reachable_ = true;
};

// No pid and two pids both leave just the agent's three samples; a single pid adds the updater's
// two.
TEST_F(AgentCollectorsTest, UpdaterSamplesOnlyWhenExactlyOneRuns) {
  cpu_.AddProcessStat(50, 2);
  cpu_.AddProcessStat(60, 4);
  const std::vector<std::string> agent = {"sys.host.agent.alive=1", "sys.host.agent.cpu.usage=2",
                                          "sys.host.agent.memory.used=32"};
  EXPECT_EQ(Metrics(Make("").AgentMetrics()), agent);
  EXPECT_EQ(Metrics(Make("60\n61\n").AgentMetrics()), agent);
  auto five = agent;
  five.push_back("sys.host.agentupdate.cpu.usage=4");
  five.push_back("sys.host.agentupdate.memory.used=8");
  EXPECT_EQ(Metrics(Make("60\n").AgentMetrics()), five);
}

// The CPU table is empty here, so the lookup for pid 50 fails; the sample is still sent, with 0,
// and the cause goes to the log.
TEST_F(AgentCollectorsTest, UnmeasuredAgentCountsZeroAndIsLogged) {
  const size_t mark = LogCapture::Get().Mark();
  EXPECT_EQ(Metrics(Make("").AgentMetrics())[1], "sys.host.agent.cpu.usage=0");
  const std::string log = LogCapture::Get().Since(mark);
  EXPECT_NE(log.find("[funcs][AgentMetrics] get agent cpu by pid failed:"), std::string::npos);
  EXPECT_NE(log.find("[funcs][AgentMetrics] get agent update pid failed: process not exist"),
            std::string::npos);
}

TEST_F(AgentCollectorsTest, SamplerMeasuresAgentAndUpdater) {
  Make("60\n").UpdateProcessStat({});
  // Only the two processes' own stat files are read: no walk of /proc.
  EXPECT_EQ(procs_.tables().walks(), 0u);
  EXPECT_EQ(cpu_.GetProcessStat(50, core::SteadyTime{}).value(), 0);
  EXPECT_EQ(cpu_.GetProcessStat(60, core::SteadyTime{}).value(), 0);
  // Both over one common second between two process tables, not a second each.
  EXPECT_DOUBLE_EQ(clock_.Elapsed(), 1.0);

  // Its halves: the first reading without a wait, the second a second later by the caller.
  AgentCollectors agent = Make("60\n");
  ProcessCollectors::CpuWindow window = agent.StartProcessStat();
  EXPECT_DOUBLE_EQ(clock_.Elapsed(), 1.0);
  EXPECT_EQ(window.pids, (std::vector<int32_t>{50, 60}));
  EXPECT_EQ(window.until, clock_.SteadyNow() + std::chrono::seconds(1));
  cpu_.AddProcessStat(50, 7);
  cpu_.AddProcessStat(60, 7);
  clock_.Advance(std::chrono::seconds(1));
  agent.FinishProcessStat(window);
  EXPECT_EQ(cpu_.GetProcessStat(50, core::SteadyTime{}).value(), 0);
  EXPECT_EQ(cpu_.GetProcessStat(60, core::SteadyTime{}).value(), 0);
}

TEST_F(AgentCollectorsTest, AddressRetriesAndSpoolSize) {
  cfg_->plugin.wget = "http://127.0.0.1:1/x";
  auto c = Make("");
  EXPECT_EQ(Metrics(c.AgentAddrResolution()),
            std::vector<std::string>{"sys.host.agent.addr.resolution=0"});
  reachable_ = false;
  // The probe runs again at each call, so the flipped flag shows at once: 1 stands for an address
  // that did not answer.
  EXPECT_EQ(Metrics(c.AgentAddrResolution()),
            std::vector<std::string>{"sys.host.agent.addr.resolution=1"});
  EXPECT_EQ(urls_.back(), "http://127.0.0.1:1/x");
  EXPECT_EQ(Metrics(c.AgentRetry()),
            (std::vector<std::string>{"sys.host.agent.retry=7", "sys.host.agent.gray.retry=3"}));

  // No spool directory: 0.
  EXPECT_EQ(Metrics(c.FilledDataMetrics()),
            std::vector<std::string>{"sys.host.filled.data.volume=0"});
  // 3.9 MiB in a directory whose name a shell would otherwise act on.
  cfg_->resend.datadir = spool_.root() + "/it's $(x)";
  std::filesystem::create_directories(cfg_->resend.datadir);
  // 3900 KiB is about 3.8 MiB, reported as 3.
  std::ofstream(cfg_->resend.datadir + "/0") << std::string(3900 * 1024, 'x');
  EXPECT_EQ(Metrics(c.FilledDataMetrics()),
            std::vector<std::string>{"sys.host.filled.data.volume=3"});
  // A gray spool inside it is part of the volume (du -b's line per subdirectory once made the
  // reading fail and report 0).
  std::filesystem::create_directories(cfg_->resend.datadir + "/gray");
  // Together 5100 KiB, about 4.98 MiB. That leaves 20 KiB for the directories' own sizes before
  // the reading would become 5.
  std::ofstream(cfg_->resend.datadir + "/gray/0") << std::string(1200 * 1024, 'x');
  EXPECT_EQ(Metrics(c.FilledDataMetrics()),
            std::vector<std::string>{"sys.host.filled.data.volume=4"});
}

}  // namespace
}  // namespace collect
