// The road of a built-in sample, end to end: the real agent binary, started
// with a configuration written here, finds the transfer service in a real
// ZooKeeper and delivers CPU samples of this host, stamped and batched, to the
// in-process transfer server registered there.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"
#include "support/grpc_servers.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zk_server.h"

extern char** environ;

namespace collect {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;

constexpr char kEndpoint[] = "127.0.0.2";
// The CPU group's interval, and whether the group reads /proc/stat around its ticks instead of the
// one-second sampler (which changes nothing at 2 s).
struct CpuSetup {
  int64_t interval;
  bool around_ticks;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Single CPUs of this host: the cpuN lines of /proc/stat.
int HostCpus() {
  std::istringstream in(ReadAll("/proc/stat"));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 3 && line.starts_with("cpu") && std::isdigit(line[3])) ++n;
  }
  return n;
}

// The agent binary as a child, its output in files (it writes a line per
// tick to standard error, which a pipe nobody drains would stall). Ended by
// its pid.
class AgentProcess {
 public:
  AgentProcess(const fs::path& cfg, const fs::path& dir)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    // Everything is prepared before the fork: the child of a threaded process
    // may only make plain system calls.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      // The token from the configuration.
      if (kv.starts_with("TELVAR3_TRANSFER_TOKEN=")) continue;
      env.emplace_back(kv);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = TELVAR3_AGENT_BIN, flag = "-c", path = cfg.string();
    char* argv[] = {exe.data(), flag.data(), path.data(), nullptr};
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // SIGTERM and the exit status (-1 when it did not end by itself in time).
  int Terminate(milliseconds limit = milliseconds(10000)) {
    // Before its start line the agent does not handle SIGTERM yet.
    (void)support::WaitForFileText(out_.string(), support::kAgentStarted, seconds(90));
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The agent log files of the run.
  std::string Log() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out_.parent_path() / "log", ec)) {
      out += "== " + e.path().filename().string() + "\n" + Tail(e.path());
    }
    return out;
  }
  std::string Output() { return "stdout:\n" + ReadAll(out_) + "\nstderr (tail):\n" + Tail(err_); }

 private:
  static std::string Tail(const fs::path& p) {
    std::string s = ReadAll(p);
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
  }
  pid_t pid_ = -1;
  fs::path out_, err_;
};

std::string Config(const std::string& zk, const std::string& transfer_ns,
                   const std::string& heartbeat_ns, const fs::path& dir, int http_port,
                   CpuSetup cpu) {
  return fmt::format(R"({{
  "ip": "{ip}",
  "zk": "{zk}",
  "plugin": {{"dir": "{dir}/plugin", "wget": ""}},
  "heartbeat": {{"addr": "", "ns": "{hb}", "enabled": true, "interval": 60, "timeout": 10,
                "alive_interval": 60}},
  "transfer": {{"addr": "", "ns": "{tr}", "gray": "", "enabled": true, "interval": 60,
               "timeout": 10, "token": "e2e-token"}},
  "interval": {{"cpu": {cpu}, "net": 10, "mem": 10, "load": 10, "diskio": 10, "agent": 60,
               "sampler_around_ticks": {around}}},
  "log": {{"logdir": "{dir}/log", "logprefix": "agent_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800}},
  "limit": {{"cpu_disable": true, "memory_disable": true, "cpu": 20, "memory": 200}},
  "http": {{"enabled": true, "listen_port": {port}}},
  "package": {{"size": 1000, "frequency": 1, "queuelen": 100000}},
  "resend": {{"enabled": false, "splittime": 600, "retentiontime": 86400,
             "datadir": "{dir}/resend", "datadirgray": "{dir}/resend-gray"}}
}}
)",
                     fmt::arg("ip", kEndpoint), fmt::arg("zk", zk), fmt::arg("dir", dir.string()),
                     fmt::arg("hb", heartbeat_ns), fmt::arg("tr", transfer_ns),
                     fmt::arg("cpu", cpu.interval), fmt::arg("around", cpu.around_ticks),
                     fmt::arg("port", http_port));
}

// One line per call: its samples per stamp, for a failure message.
template <typename Calls>
std::string Describe(const Calls& calls) {
  std::string out;
  for (const auto& c : calls) {
    std::map<int64_t, int> per_stamp;
    for (const auto& mv : c.request.metricvalues()) ++per_stamp[mv.timestamp()];
    out += fmt::format("call {}:", c.request.sessionid());
    for (const auto& [t, n] : per_stamp) out += fmt::format(" {}x{}", t, n);
    out += '\n';
  }
  return out;
}

// Registers host:port under ns as the name service expects: one child node per
// instance, its data a NameNodeContent record.
::testing::AssertionResult Register(discovery::ZkConnPool& pool, const std::string& zk,
                                    const std::string& ns, const std::string& host, int port) {
  auto conn = pool.GetZkInstance(zk);
  if (!conn) return ::testing::AssertionFailure() << conn.error();
  if (auto made = (*conn)->CreateAll(ns); !made) {
    return ::testing::AssertionFailure() << "create " << ns << ": " << made.error();
  }
  discovery::NameNodeContent rec;
  rec.set_ip(host);
  rec.set_port(static_cast<uint32_t>(port));
  const std::string child = fmt::format("{}/{}:{}", ns, host, port);
  if (auto made = (*conn)->Create(child, rec.SerializeAsString()); !made) {
    return ::testing::AssertionFailure() << "create " << child << ": " << made.error();
  }
  return ::testing::AssertionSuccess();
}

class EndToEndTest : public ::testing::TestWithParam<CpuSetup> {};

TEST_P(EndToEndTest, AgentDeliversStampedCpuSamples) {
  const CpuSetup setup = GetParam();
  auto zk = support::SharedZkAddress();
  ASSERT_TRUE(zk) << zk.error();
  support::FakeGrpcServer server;
  ASSERT_GT(server.port(), 0);

  // A namespace of this run alone: an instance left by an earlier run would
  // draw some batches to a server that is gone.
  static int run = 0;
  const std::string ns = fmt::format("/e2e-{}-{}-{}", ::getpid(), std::time(nullptr), run++);
  discovery::ZkConnPool pool;
  ASSERT_TRUE(Register(pool, *zk, ns + "/transfer", server.host(), server.port()));
  ASSERT_TRUE(Register(pool, *zk, ns + "/heartbeat", server.host(), server.port()));

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path cfg = dir.path() / "cfg.json";
  const int http_port = support::FreeLoopbackPort();
  std::ofstream(cfg) << Config(*zk, ns + "/transfer", ns + "/heartbeat", dir.path(), http_port,
                               setup);

  const int64_t started = std::time(nullptr);
  AgentProcess agent(cfg, dir.path());

  // Two ticks of the CPU group, grouped by their stamp. The send queue's
  // consumer begins after a random pause of up to ten seconds.
  const int cpus = HostCpus();
  const size_t per_tick = 10 * (cpus + 1) + 4;
  auto two_ticks = [&](const auto& calls) {
    std::set<int64_t> stamps;
    for (const auto& c : calls) {
      for (const auto& mv : c.request.metricvalues()) {
        if (mv.metric().starts_with("sys.host.cpu.")) stamps.insert(mv.timestamp());
      }
    }
    return stamps.size() >= 2;
  };
  ASSERT_TRUE(server.transfer().update.WaitUntil(two_ticks, milliseconds(45000)))
      << "no CPU samples arrived\n"
      << agent.Output();
  const int64_t ended = std::time(nullptr);

  std::map<int64_t, std::vector<support::FakeTransfer::Sample>> by_tick;
  std::set<std::string> sessions;
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const auto& call : server.transfer().update.RecordedCalls()) {
    const telvar3::TransferRequest& req = call.request;
    EXPECT_TRUE(std::regex_match(req.sessionid(), uuid4)) << req.sessionid();
    EXPECT_TRUE(sessions.insert(req.sessionid()).second) << "session id reused";
    EXPECT_EQ(req.ip(), kEndpoint);
    EXPECT_EQ(req.token(), "e2e-token");
    for (const auto& mv : req.metricvalues()) {
      if (mv.metric().starts_with("sys.host.cpu.")) by_tick[mv.timestamp()].push_back(mv);
    }
  }
  ASSERT_GE(by_tick.size(), 2u);

  const std::vector<std::string> per_cpu = {
      "sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",  "sys.host.cpu.softirq",
      "sys.host.cpu.idle",  "sys.host.cpu.user",   "sys.host.cpu.nice", "sys.host.cpu.system",
      "sys.host.cpu.steal", "sys.host.cpu.guest"};
  // The first tick is complete (the second may still be on its way).
  const auto& [stamp, tick] = *by_tick.begin();
  EXPECT_GE(stamp, started);
  EXPECT_LE(stamp, ended);
  ASSERT_EQ(tick.size(), per_tick)
      << "samples of one tick for " << cpus << " CPUs\n"
      << Describe(server.transfer().update.RecordedCalls()) << agent.Log();
  std::map<std::string, std::vector<std::string>> metrics_by_tags;
  for (const auto& mv : tick) {
    EXPECT_EQ(mv.endpoint(), kEndpoint);
    EXPECT_EQ(mv.frequency(), setup.interval);
    EXPECT_EQ(mv.metrictype(), "gauge");
    EXPECT_GE(mv.value(), 0);
    metrics_by_tags[mv.tags()].push_back(mv.metric());
  }
  ASSERT_EQ(metrics_by_tags.size(), static_cast<size_t>(cpus) + 2);
  EXPECT_THAT(
      metrics_by_tags[""],
      ::testing::ElementsAre("sys.host.cpu.softirq.higher50", "sys.host.cpu.softirq.higher70",
                             "sys.host.cpu.softirq.higher85", "sys.host.cpu.softirq.higher90"));
  EXPECT_EQ(metrics_by_tags["cpu=cpu"], per_cpu);
  for (int i = 0; i < cpus; ++i) EXPECT_EQ(metrics_by_tags[fmt::format("cpu=cpu{}", i)], per_cpu);
  // Ticks follow each other at the group's interval.
  auto second = std::next(by_tick.begin());
  EXPECT_GE(second->first - stamp, setup.interval - 1);

  // The local API of the running agent counts what it has collected and shows its gauges; the
  // transfer token stays out of the configuration it shows.
  const std::string api = fmt::format("http://127.0.0.1:{}", http_port);
  auto stats = core::HttpGet(api + "/api/stats");
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->status, 200);
  const std::smatch total = [&] {
    std::smatch m;
    static const std::regex re(R"re("telvar3\.collect\.build\.in\.data\{[^}]*\}":([0-9]+))re");
    std::regex_search(stats->body, m, re);
    return m;
  }();
  ASSERT_FALSE(total.empty()) << stats->body;
  EXPECT_GE(std::stoll(total[1].str()), static_cast<long long>(per_tick));
  auto metrics = core::HttpGet(api + "/api/metrics");
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_NE(metrics->body.find("\nprocess_resident_memory_bytes "), std::string::npos);
  auto config = core::HttpGet(api + "/api/config");
  ASSERT_TRUE(config) << config.error();
  EXPECT_NE(config->body.find(R"("listen_port")"), std::string::npos) << config->body;
  EXPECT_EQ(config->body.find("e2e-token"), std::string::npos) << config->body;

  EXPECT_TRUE(agent.Running()) << agent.Output();
  EXPECT_EQ(agent.Terminate(), 0) << agent.Output();
}

INSTANTIATE_TEST_SUITE_P(CpuReadings, EndToEndTest,
                         ::testing::Values(CpuSetup{2, false}, CpuSetup{3, true}),
                         [](const ::testing::TestParamInfo<CpuSetup>& info) {
                           return info.param.around_ticks ? "AroundTicks" : "EverySecond";
                         });

}  // namespace
}  // namespace collect
