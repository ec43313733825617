#include "collect/agent_metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "host/cmd_runner.h"
#include "metrics/exposition.h"
#include "support/fake_clock.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"

namespace collect {
namespace {

using namespace std::string_literals;
using support::LogCapture;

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
  process("7", "/usr/bin/agent-update\0--config\0x\0"s, "agent-update");
  process("12", "", "agent-update");
  process("13", "", "kworker/0:1");
  process("20", std::string(70000, 'a') + "\0agent-update"s, "a");
  process("21", "agent\0update"s, "agent-update");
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
  EXPECT_EQ(sorted_ids("agent-update"), (std::vector<std::string>{"12", "20", "7"}));
  EXPECT_EQ(sorted_ids("agent-update --config"), (std::vector<std::string>{"7"}));
  std::filesystem::remove_all(root);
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
      host_.Write("proc/" + std::to_string(pid) + "/stat",
                  std::to_string(pid) + " (x) S 1 1 1 0 -1 0 0 0 0 0 10 5 0 0 20 0 1 0 1 1 " +
                      std::to_string(pages) + " 0\n");
    }
    cfg_->resend.datadir = spool_.root() + "/spool";
  }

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
  std::ofstream(cfg_->resend.datadir + "/0") << std::string(3900 * 1024, 'x');
  EXPECT_EQ(Metrics(c.FilledDataMetrics()),
            std::vector<std::string>{"sys.host.filled.data.volume=3"});
  // A gray spool inside it is part of the volume (du -b's line per subdirectory once made the
  // reading fail and report 0).
  std::filesystem::create_directories(cfg_->resend.datadir + "/gray");
  std::ofstream(cfg_->resend.datadir + "/gray/0") << std::string(1200 * 1024, 'x');
  EXPECT_EQ(Metrics(c.FilledDataMetrics()),
            std::vector<std::string>{"sys.host.filled.data.volume=4"});
}

}  // namespace
}  // namespace collect
