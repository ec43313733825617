// The development server's live page in a real browser: the demo setup (a real ZooKeeper, the
// development server registered in it, the real agent with short intervals), then headless
// Chromium loads the page; its DOM must show the agent's CPU series drawn, and a screenshot is
// kept as a build artifact.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/grpc_servers.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/zk_server.h"
#include "telvar3.grpc.pb.h"

extern char** environ;

namespace devserver {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using support::TempDir;

const char* const kPerCpu[] = {"usage", "iowait", "irq",    "softirq", "idle",
                               "user",  "nice",   "system", "steal",   "guest"};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Tail(const std::string& s, size_t n = 3000) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// The browser: the Debian package's program, run directly (its wrapper script only adds flags).
std::string ChromiumPath() {
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// One headless Chromium run in its own process group (the browser forks helpers), with a
// profile, home and output of its own under dir. A run past the limit is killed, group and all,
// by the id of the process started here. The exit status; nothing when it was killed.
std::optional<int> RunChromium(const fs::path& dir, const std::vector<std::string>& flags,
                               const std::string& url, milliseconds limit) {
  std::vector<std::string> argv = {
      ChromiumPath(),
      "--headless",
      "--disable-gpu",
      "--no-sandbox",  // the tests run as root
      "--user-data-dir=" + (dir / "profile").string(),
      "--disable-dev-shm-usage",
      // Nothing but loopback: no proxy, no background calls home, no name resolution.
      "--no-proxy-server",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-domain-reliability",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-client-side-phishing-detection",
      "--disable-breakpad",
      "--disable-crash-reporter",
      "--no-pings",
      "--no-first-run",
      "--no-default-browser-check",
      "--metrics-recording-only",
      "--hide-scrollbars",
      "--window-size=1280,1000",
  };
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(url);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_")) continue;
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + dir.string());
  // Everything the child needs is made before the fork: after it, only plain system calls.
  std::vector<char*> raw_argv, raw_env;
  for (auto& a : argv) raw_argv.push_back(a.data());
  raw_argv.push_back(nullptr);
  for (auto& e : env) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);
  const std::string out = (dir / "chromium.out").string();
  const std::string err = (dir / "chromium.err").string();

  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::setpgid(0, 0);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(raw_argv[0], raw_argv.data(), raw_env.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before any kill below
  // The browser is left unreaped when it ends (WNOWAIT), so its id, which names the group,
  // cannot be taken by another process before the helpers that outlived it are killed.
  const bool ended = support::PollUntil(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
      },
      limit, milliseconds(50));
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string AgentConfig(const std::string& zk, const std::string& ns, const fs::path& dir) {
  return fmt::format(R"({{
  "ip": "127.0.0.2",
  "zk": "{zk}",
  "plugin": {{"dir": "{dir}/plugin", "wget": ""}},
  "heartbeat": {{"addr": "", "ns": "{ns}/heartbeat", "enabled": true, "interval": 2,
                "timeout": 5, "alive_interval": 1}},
  "transfer": {{"addr": "", "ns": "{ns}/transfer", "gray": "", "enabled": true, "interval": 60,
               "timeout": 5, "token": ""}},
  "interval": {{"cpu": 1, "net": 10, "mem": 10, "load": 10, "diskio": 10, "agent": 60}},
  "log": {{"logdir": "{dir}/log", "logprefix": "agent_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800}},
  "limit": {{"cpu_disable": true, "memory_disable": true, "cpu": 20, "memory": 200}},
  "http": {{"enabled": false, "listen_port": {port}}},
  "package": {{"size": 1000, "frequency": 1, "queuelen": 100000}},
  "resend": {{"enabled": false, "splittime": 600, "retentiontime": 86400,
             "datadir": "{dir}/resend", "datadirgray": "{dir}/resend-gray"}}
}}
)",
                     fmt::arg("zk", zk), fmt::arg("ns", ns), fmt::arg("dir", dir.string()),
                     fmt::arg("port", support::FreeLoopbackPort()));
}

// Points drawn for a series in the store's JSON; -1 when the series is not there.
int StoredPoints(const nlohmann::json& data, const std::string& metric, const std::string& tags) {
  for (const auto& group : data.value("metrics", nlohmann::json::array())) {
    if (group["metric"] != metric) continue;
    for (const auto& s : group["series"]) {
      if (s["tags"] == tags) return static_cast<int>(s["points"].size());
    }
  }
  return -1;
}

TEST(LivePageTest, BrowserDrawsTheAgentsCpuSeries) {
  const std::string chromium = ChromiumPath();
  if (chromium.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "chromium is not installed (scripts/deps.sh)";
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  }
  auto zk = support::SharedZkAddress();
  ASSERT_TRUE(zk) << zk.error();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string ns = fmt::format("/page-itest-{}-{}", ::getpid(), std::time(nullptr));

  support::ChildProcess devserver;
  const fs::path port_file = dir.path() / "devserver.port";
  ASSERT_TRUE(devserver.Spawn(
      {TELVAR3_DEVSERVER_BIN, "--zk", *zk, "--transfer-ns", ns + "/transfer", "--heartbeat-ns",
       ns + "/heartbeat", "--port-file", port_file.string()},
      (dir.path() / "devserver.out").string(), (dir.path() / "devserver.err").string()));
  const auto devserver_output = [&] {
    return "devserver stdout (tail):\n" + Tail(ReadFile(dir.path() / "devserver.out")) +
           "\nstderr:\n" + Tail(ReadFile(dir.path() / "devserver.err"));
  };
  ASSERT_TRUE(support::PollUntil([&] { return fs::exists(port_file); }, seconds(15)))
      << devserver_output();
  const int grpc_port = std::stoi(ReadFile(port_file));
  std::smatch m;
  const std::string start = ReadFile(dir.path() / "devserver.out");
  ASSERT_TRUE(
      std::regex_search(start, m, std::regex("\nlive page: (http://127\\.0\\.0\\.1:([0-9]+)/)\n")))
      << start;
  const std::string url = m[1];
  const int page_port = std::stoi(m[2]);

  // Texts that would be markup if the page ever wrote them as HTML.
  {
    auto transfer = telvar3::Transfer::NewStub(
        support::LoopbackChannel(fmt::format("127.0.0.1:{}", grpc_port)));
    telvar3::TransferRequest req;
    auto* mv = req.add_metricvalues();
    mv->set_metric("evil.<b>bold</b>");
    mv->set_tags("k=<img src=x onerror=alert(1)>");
    mv->set_value(1);
    mv->set_endpoint("127.0.0.9");
    mv->set_timestamp(std::time(nullptr));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
    telvar3::TransferResponse resp;
    ASSERT_TRUE(transfer->Update(&ctx, req, &resp).ok());
  }

  const fs::path cfg = dir.path() / "cfg.json";
  std::ofstream(cfg) << AgentConfig(*zk, ns, dir.path());
  support::ChildProcess agent;
  ASSERT_TRUE(agent.Spawn({TELVAR3_AGENT_BIN, "-c", cfg.string()},
                          (dir.path() / "agent.out").string(),
                          (dir.path() / "agent.err").string()));

  // The page draws a line once a series has two points; the send queue starts within ten
  // seconds and the CPU group ticks every second.
  nlohmann::json data;
  const bool drawn = support::PollUntil(
      [&] {
        const std::string body = support::RawHttpGetBody(page_port, "/series.json");
        data = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        return !data.is_discarded() && StoredPoints(data, "sys.host.cpu.usage", "cpu=cpu") >= 2 &&
               !data["calls"].empty();
      },
      seconds(40), milliseconds(250));
  ASSERT_TRUE(drawn) << data.dump().substr(0, 2000) << "\n"
                     << devserver_output() << "\nagent stderr:\n"
                     << Tail(ReadFile(dir.path() / "agent.err"));

  // One browser run gives the DOM after the page's first fetches and the screenshot, kept in
  // the build tree for a look at what the browser drew.
  const fs::path artifacts = TELVAR3_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const fs::path png = artifacts / "live_page.png";
  fs::remove(png);
  const auto browser = RunChromium(
      dir.path(), {"--virtual-time-budget=5000", "--dump-dom", "--screenshot=" + png.string()}, url,
      seconds(30));
  const std::string dom = ReadFile(dir.path() / "chromium.out");
  ASSERT_EQ(browser, 0) << Tail(ReadFile(dir.path() / "chromium.err"));
  EXPECT_NE(dom.find("<body data-state=\"ok\""), std::string::npos) << Tail(dom);
  const std::string image = ReadFile(png);
  EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n")) << png;
  EXPECT_GT(image.size(), 10000u) << png;  // a blank page compresses to far less

  // Every per-CPU metric of the whole-host series: a row with a path of at least two points.
  // Rows are cut out by plain search; a regular expression runs over one row at a time.
  const std::regex head_re(R"re(^<tr class="series" data-metric="([^"]*)" data-tags="([^"]*)")re");
  const std::regex drawn_re(
      R"re(<svg class="chart"[^>]* data-points="[0-9]+"[^>]*><path d="M[0-9.]+,[0-9.]+( L[0-9.]+,[0-9.]+)+"></path></svg>)re");
  std::set<std::string> cpu_drawn;
  for (size_t at = dom.find("<tr class=\"series\""); at != std::string::npos;
       at = dom.find("<tr class=\"series\"", at + 1)) {
    const std::string row = dom.substr(at, dom.find("</tr>", at) - at);
    std::smatch head;
    if (std::regex_search(row, head, head_re) && head[1].str().starts_with("sys.host.cpu.") &&
        head[2] == "cpu=cpu" && std::regex_search(row, drawn_re)) {
      cpu_drawn.insert(head[1]);
    }
  }
  for (const char* name : kPerCpu) {
    EXPECT_TRUE(cpu_drawn.contains(std::string("sys.host.cpu.") + name))
        << name << " not drawn; DOM:\n"
        << dom.substr(0, 6000);
  }
  // A heartbeat call line, and the hostile texts as text, never as elements.
  EXPECT_TRUE(dom.find("KernelLogConf from ") != std::string::npos ||
              dom.find("HeartbeatAlive from ") != std::string::npos)
      << Tail(dom);
  EXPECT_NE(dom.find("evil.&lt;b&gt;bold&lt;/b&gt;"), std::string::npos) << Tail(dom);
  EXPECT_NE(dom.find("k=&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(dom.find("<b>bold"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);

  // The browser may finish while the agent is still starting.
  EXPECT_TRUE(agent.WaitForStdout(support::kAgentStarted, seconds(60)));
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << Tail(ReadFile(dir.path() / "agent.err"));
  EXPECT_EQ(devserver.Stop(SIGTERM), 0) << devserver_output();
}

}  // namespace
}  // namespace devserver
