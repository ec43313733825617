// The development server as the demo uses it: a separate process that
// registers in a real ZooKeeper, prints the batches it receives, answers the
// heartbeat calls from its JSON file and deregisters when told to stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/zk_conn.h"
#include "name_node.pb.h"
#include "support/grpc_servers.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/zk_server.h"
#include "telvar3.grpc.pb.h"

namespace upload {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The tool is looked up next to the agent binary of the same build: an agent at /b/telvar3 gives
// /b/tools/devserver. SetUp checks that path before each test.
fs::path DevServerBin() {
  return fs::path(TELVAR3_AGENT_BIN).parent_path() / "tools" / "devserver";
}

// A file that cannot be opened yields an empty string, not an error, so out() and err() can be
// polled before the process has written anything.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file whole (new inode), as an editor saving it would.
void WriteFile(const fs::path& path, const std::string& text) {
  // The temporary sits in the same directory, so the rename stays on one filesystem and a reader
  // sees either the old text or the new, never half of it.
  fs::path tmp = path;
  tmp += ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename below publishes it.
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

bool WaitFor(const std::function<bool()>& cond, milliseconds timeout = seconds(15)) {
  return support::PollUntil(cond, timeout, milliseconds(20));
}

// One devserver process with its output in a temp directory; killed by its
// pid if a test ends without stopping it.
class DevServer {
 public:
  DevServer() {
    // The pid keeps test processes running side by side apart, and the counter keeps instances
    // within one process apart: pid 4242 gets devserver_itest.4242.0, then devserver_itest.4242.1.
    dir_ = fs::temp_directory_path() /
           ("devserver_itest." + std::to_string(getpid()) + "." + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  ~DevServer() {
    process_.Kill();  // before its output files go
    // With an error_code, remove_all reports a failure instead of throwing, which must not happen
    // in a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  fs::path port_file() const { return dir_ / "port"; }
  std::string out() const { return ReadFile(dir_ / "out"); }
  std::string err() const { return ReadFile(dir_ / "err"); }

  void Spawn(std::vector<std::string> args) {
    // The program path becomes argv[0]. args is taken by value, so the caller's list stays as it
    // was and can still be printed in a failure message.
    args.insert(args.begin(), DevServerBin().string());
    process_.Spawn(args, (dir_ / "out").string(), (dir_ / "err").string());
  }

  // The exit status after `sig` (or of a process that ends by itself when
  // sig is 0); nothing when it did not end within the wait.
  std::optional<int> Stop(int sig, milliseconds wait = seconds(15)) {
    return process_.Stop(sig, wait);
  }

  // The port from --port-file, once written.
  int AwaitPort() {
    // 0 means the port file did not appear within the default 15 s. Tests assert on it before they
    // build an address, and show err() as the likely reason.
    if (!WaitFor([&] { return fs::exists(port_file()); })) return 0;
    return std::stoi(ReadFile(port_file()));
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  support::ChildProcess process_;  // killed by its pid when still running
};

constexpr char kAnswers[] = R"({
  "_comment": "test answers",
  "plugins": [{"Id": 7, "scriptname": "check_a.sh", "ScriptMD5": "0cc175b9c0f1b6a831c399e269772661",
               "Frequency": 30, "ReportType": 0}],
  "processes": [{"ProcessName": "sshd", "ProcessType": 1}],
  "ports": [22, 8080],
  "keyword_rules": [{"Id": 1, "Name": "Out of memory", "ShortName": "oom"},
                    {"Id": 2, "Name": "I/O error", "ShortName": "io"}]
})";

class DevServerTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so a build without the devserver
  // target reports skips rather than failures.
  void SetUp() override {
    if (!fs::exists(DevServerBin())) {
      GTEST_SKIP() << DevServerBin() << " is not built (target devserver)";
    }
  }
};

TEST_F(DevServerTest, RegistersPrintsAnswersAndDeregisters) {
  auto zk_addr = support::SharedZkAddress();
  ASSERT_TRUE(zk_addr) << zk_addr.error();
  // The ZooKeeper server is shared, so the pid in the path keeps the exact child lists checked
  // below free of nodes from other runs.
  const std::string base = "/devserver_itest/" + std::to_string(getpid());
  const std::string transfer_ns = base + "/transfer";
  const std::string hbs_ns = base + "/hbs";

  DevServer dev;
  const fs::path config = dev.dir() / "answers.json";
  // The answers must exist before the spawn: a --config file that is not there ends the process
  // with status 1, as the start failure test checks.
  WriteFile(config, kAnswers);
  // Options are passed both as two arguments and as one with "=", so both spellings are exercised
  // here.
  dev.Spawn({"--zk", *zk_addr, "--transfer-ns", transfer_ns, "--heartbeat-ns=" + hbs_ns, "--config",
             config.string(), "--port-file", dev.port_file().string()});
  const int port = dev.AwaitPort();
  ASSERT_NE(port, 0) << dev.err();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Read without waiting: the server has to print this line before its port file appears.
  EXPECT_NE(dev.out().find("devserver listening on " + address + "\n"), std::string::npos);

  // Registered under both paths with its own address.
  discovery::ZkConnPool pool;
  // The test looks at the nodes through its own session, which outlives the server and is used
  // again after the stop to see them gone.
  auto zk = pool.GetZkInstance(*zk_addr);
  ASSERT_TRUE(zk) << zk.error();
  for (const std::string& ns : {transfer_ns, hbs_ns}) {
    auto children = (*zk)->ListChildren(ns);
    ASSERT_TRUE(children) << ns << ": " << children.error();
    // Comparing the whole list also rules out a second node, such as one registered under another
    // address.
    ASSERT_EQ(*children, std::vector<std::string>{address}) << ns;
    auto data = (*zk)->GetNode(ns + "/" + address);
    ASSERT_TRUE(data) << data.error();
    telvar3::ns::NameNodeContent record;
    ASSERT_TRUE(record.ParseFromString(*data));
    EXPECT_EQ(record.ip(), "127.0.0.1");
    EXPECT_EQ(record.port(), static_cast<uint32_t>(port));
  }

  auto channel = support::LoopbackChannel(address);
  auto transfer = telvar3::Transfer::NewStub(channel);
  auto heartbeat = telvar3::HeartBeater::NewStub(channel);

  // A batch is answered and printed one line per sample; the token is not printed.
  telvar3::TransferRequest req;
  req.set_sessionid("11111111-2222-4333-8444-555555555555");
  req.set_ip("10.0.0.1");
  req.set_token("0123456789");
  auto* mv = req.add_metricvalues();
  mv->set_metric("cpu.idle");
  mv->set_tags("cpu=cpu0");
  mv->set_value(97.5);
  mv->set_endpoint("10.0.0.1");
  mv->set_timestamp(1700000000);
  mv->set_metrictype("gauge");
  mv->set_frequency(60);
  mv = req.add_metricvalues();
  mv->set_metric("");  // nameless: reported invalid
  mv->set_value(1);
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
    telvar3::TransferResponse resp;
    ASSERT_TRUE(transfer->Update(&ctx, req, &resp).ok());
    // total counts the invalid sample too: two sent, one of them nameless, gives total 2 and
    // invalid 1.
    EXPECT_EQ(resp.total(), 2);
    EXPECT_EQ(resp.invalid(), 1);
    EXPECT_EQ(resp.sessionid(), req.sessionid());
  }
  // The reply may arrive before the output reaches the file, hence the wait. The two checks after
  // it need no wait of their own, and the missing token means something only once the batch has
  // been printed.
  EXPECT_TRUE(WaitFor([&] {
    return dev.out().find("  cpu.idle cpu=cpu0 97.5 10.0.0.1 1700000000 gauge/60s\n") !=
           std::string::npos;
  })) << dev.out();
  EXPECT_NE(dev.out().find("samples=2 token=set"), std::string::npos);
  EXPECT_EQ(dev.out().find("0123456789"), std::string::npos);

  // A new ClientContext is made per call because gRPC does not allow one to be reused. The status
  // is checked with EXPECT since ASSERT cannot be used in a lambda that returns a value.
  auto monitor_items = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
    telvar3::MonitorItemsRequest mreq;
    mreq.set_ip("10.0.0.1");
    mreq.set_sessionid("s-1");
    telvar3::MonitorItemsResponse resp;
    EXPECT_TRUE(heartbeat->MonitorItems(&ctx, mreq, &resp).ok());
    return resp;
  };
  auto ports = [](const telvar3::MonitorItemsResponse& r) {
    return std::vector<uint32_t>(r.monitorports().begin(), r.monitorports().end());
  };

  // Heartbeat answers come from the file, keys matched without regard to case.
  telvar3::MonitorItemsResponse items = monitor_items();
  ASSERT_EQ(items.monitoritems_size(), 1);
  EXPECT_EQ(items.monitoritems(0).id(), 7);
  EXPECT_EQ(items.monitoritems(0).scriptname(), "check_a.sh");
  EXPECT_EQ(items.monitoritems(0).frequency(), 30);
  ASSERT_EQ(items.monitorprocesses_size(), 1);
  EXPECT_EQ(items.monitorprocesses(0).processname(), "sshd");
  EXPECT_EQ(ports(items), (std::vector<uint32_t>{22, 8080}));
  EXPECT_EQ(items.sessionid(), "s-1");
  {
    grpc::ClientContext ctx;
    telvar3::KernelLogConfResponse resp;
    ASSERT_TRUE(heartbeat->KernelLogConf(&ctx, {}, &resp).ok());
    ASSERT_EQ(resp.klogconfs_size(), 2);
    // Index 1 is the second rule in the file, so this also checks that the order is kept.
    EXPECT_EQ(resp.klogconfs(1).name(), "I/O error");
    EXPECT_EQ(resp.klogconfs(1).shortname(), "io");
  }

  // An edited file is picked up; a broken edit keeps the last good answers.
  WriteFile(config, R"({"ports": [443]})");
  // No wait after the write: the very next call must already answer from the new file.
  items = monitor_items();
  EXPECT_EQ(ports(items), std::vector<uint32_t>{443});
  // The new file replaces the old answers as a whole. It names no plugins, so the earlier entry
  // must be gone rather than merged in.
  EXPECT_EQ(items.monitoritems_size(), 0);
  WriteFile(config, R"({"ports": [443, "x"]})");
  EXPECT_EQ(ports(monitor_items()), std::vector<uint32_t>{443});
  // Port 443 stands in both versions of the file, so it is this message that shows the broken one
  // was refused.
  EXPECT_NE(dev.err().find("keeping the previous answers"), std::string::npos) << dev.err();

  // SIGTERM: an orderly stop that takes the nodes away at once.
  EXPECT_EQ(dev.Stop(SIGTERM), 0);
  EXPECT_NE(dev.out().find("devserver stopping on signal"), std::string::npos);
  for (const std::string& ns : {transfer_ns, hbs_ns}) {
    // Checked once, without polling. Ephemeral nodes left to a dead session would linger until its
    // timeout, so an empty list right after the exit shows that the server removed them itself.
    // The parent path must still exist for the listing to succeed.
    auto children = (*zk)->ListChildren(ns);
    ASSERT_TRUE(children) << children.error();
    EXPECT_TRUE(children->empty()) << ns;
  }
}

// One HTTP/1.1 request to 127.0.0.1:port; the whole answer as received, empty on failure.
std::string HttpGet(int port, const std::string& target, const std::string& method = "GET") {
  // The target goes into the request line exactly as given, so "/../secret" is not shortened on
  // the client side. The blank line ends the request, which carries no body even for POST.
  return support::RawHttpExchange(port,
                                  method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(DevServerTest, ServesPluginScriptsAndAnnouncesTheirSums) {
  DevServer dev;
  const fs::path plugins = dev.dir() / "plugins";
  fs::create_directory(plugins);
  WriteFile(plugins / "check_a.sh", "a");  // MD5 0cc175b9c0f1b6a831c399e269772661
  WriteFile(plugins / "lib.sh", "");       // MD5 d41d8cd98f00b204e9800998ecf8427e
  WriteFile(dev.dir() / "secret", "outside the plugin folder");
  // The link lies inside the folder but points out of it, so its name alone looks acceptable and
  // only its destination gives it away.
  fs::create_symlink(dev.dir() / "secret", plugins / "link.sh");
  const fs::path config = dev.dir() / "answers.json";
  // One entry per case: sums to be computed for two scripts, a sum and a download address already
  // given, and a script that is not in the folder.
  WriteFile(config, R"({"plugins": [
      {"Id": 1, "ScriptName": "check_a.sh,lib.sh", "Frequency": 30},
      {"Id": 2, "ScriptName": "check_b.sh", "ScriptMD5": "given",
       "DownloadDomainName": "http://127.0.0.1:1/kept/"},
      {"Id": 3, "ScriptName": "missing.sh"}]})");
  dev.Spawn({"--config", config.string(), "--plugin-dir", plugins.string(), "--port-file",
             dev.port_file().string()});
  const int port = dev.AwaitPort();
  ASSERT_NE(port, 0) << dev.err();
  std::smatch m;
  // Kept in a named variable because the match results hold iterators into this string.
  const std::string out = dev.out();
  const std::regex served("devserver serving plugins from " + plugins.string() +
                          " at (http://127\\.0\\.0\\.1:([0-9]+)/)\n");
  ASSERT_TRUE(std::regex_search(out, m, served)) << out;
  const std::string base_url = m[1];
  const int http_port = std::stoi(m[2]);

  const std::string script = HttpGet(http_port, "/check_a.sh");
  EXPECT_TRUE(script.starts_with("HTTP/1.1 200 OK\r\n")) << script;
  EXPECT_TRUE(script.ends_with("\r\n\r\na")) << script;
  EXPECT_NE(script.find("Content-Length: 1\r\n"), std::string::npos) << script;
  // Nothing outside the folder: not through "..", not through a link.
  for (const std::string target :
       {"/../secret", "/link.sh", "/missing.sh", "/", "/%2e%2e/secret"}) {
    // "/%2e%2e/secret" is the percent-encoded form of "/../secret", so both spellings must end in
    // the same 404.
    const std::string answer = HttpGet(http_port, target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << target << ": " << answer;
    EXPECT_EQ(answer.find("outside the plugin folder"), std::string::npos) << target;
  }
  EXPECT_TRUE(HttpGet(http_port, "/check_a.sh", "POST").starts_with("HTTP/1.1 405 "));

  auto heartbeat =
      telvar3::HeartBeater::NewStub(support::LoopbackChannel("127.0.0.1:" + std::to_string(port)));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
  telvar3::MonitorItemsResponse items;
  ASSERT_TRUE(heartbeat->MonitorItems(&ctx, {}, &items).ok());
  // The entry whose script is missing is still announced. It has an empty sum, and the script's
  // name appears on stderr.
  ASSERT_EQ(items.monitoritems_size(), 3);
  // The sums are joined with commas in the order of the script names: check_a.sh first, then the
  // empty lib.sh.
  EXPECT_EQ(items.monitoritems(0).scriptmd5(),
            "0cc175b9c0f1b6a831c399e269772661,d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(items.monitoritems(0).downloaddomainname(), base_url);
  EXPECT_EQ(items.monitoritems(1).scriptmd5(), "given");
  // Values given in the file win over computed ones: this entry keeps its own address, while the
  // first, which has none, gets the server's base URL.
  EXPECT_EQ(items.monitoritems(1).downloaddomainname(), "http://127.0.0.1:1/kept/");
  EXPECT_EQ(items.monitoritems(2).scriptmd5(), "");
  EXPECT_TRUE(WaitFor([&] { return dev.err().find("missing.sh") != std::string::npos; }))
      << dev.err();
  EXPECT_EQ(dev.Stop(SIGTERM), 0);
}

TEST_F(DevServerTest, StartFailuresEndWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    // In the cases below, 2 goes with options that are refused and 1 with a named file or folder
    // that does not exist.
    int status;
  };
  const std::vector<Case> cases = {
      {{"--no-such-option"}, 2},
      {{"--transfer-ns", "/a"}, 2},  // a namespace without --zk
      {{"--zk", "127.0.0.1:1"}, 2},  // --zk without a namespace
      {{"--zk", "127.0.0.1:1", "--transfer-ns", "relative"}, 2},
      {{"--listen", "0.0.0.0:0", "--zk", "127.0.0.1:1", "--transfer-ns", "/a"}, 2},
      {{"--config", "/nonexistent/answers.json"}, 1},
      {{"--plugin-dir", "/nonexistent/plugins"}, 1},
      {{"--plugin-dir", "/tmp", "--plugin-listen", "0.0.0.0:0"}, 2},
      {{"--page-listen", "0.0.0.0:0"}, 2},
      {{"--page-listen", "127.0.0.1"}, 2},
  };
  for (const auto& c : cases) {
    DevServer dev;
    dev.Spawn(c.args);
    // Signal 0 sends nothing and only waits for the process to end. A server that started after
    // all would outlast the wait, and the empty result would not equal the status.
    EXPECT_EQ(dev.Stop(0), c.status) << ::testing::PrintToString(c.args) << "\n" << dev.err();
  }
}

}  // namespace
}  // namespace upload
