/*
 * Drives the bare-metal HTTP listener over real sockets. A request goes from Client to a
 * BareMetalServer, which answers it itself or passes it through the sender or the heartbeat relay
 * to fake servers inside this process. The tests then compare the HTTP answer, the request the
 * fake recorded, the failure counter and the agent's log. The fixture owns the config and clients
 * that the server refers to, and StartBare has to run before Post or Get, which take the port from
 * bare_. Other tests start a server of their own, with a relay held at a gate or as part of a
 * whole ApiServer.
 */
#include "api/bare_metal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "control/heartbeat_client.h"
#include "gate.h"
#include "http_client.h"
#include "metrics/exposition.h"
#include "support/pipeline.h"
#include "support/process.h"

namespace api {
namespace {

using apitest::Client;
using apitest::Reply;
namespace fs = std::filesystem;

// The agent's configured address. The tests expect it back from /host, and with a suffix as the
// sender of relayed requests: "-minihost" on uploads, "-mini" on heartbeats and watch-list calls.
constexpr char kIp[] = "10.9.8.7";
// Set in the copy of this test program that runs inside the test's network namespace.
constexpr char kNetnsChildEnv[] = "TELVAR3_BARE_METAL_NETNS_CHILD";

// The real transfer client and heartbeat client against in-process fake servers, with the
// agent's log in a temp directory.
class BareMetalTest : public ::testing::Test {
 protected:
  BareMetalTest() : loop_(config_, transfer_stats_), exposition_(registry_) {
    // The config can only be filled here in the body, because it needs the address of the server
    // that loop_ has just started.
    auto cfg = support::PipelineConfig(root_.path(), loop_.server.address());
    cfg->ip = kIp;
    cfg->http.enabled = true;
    cfg->heartbeat.timeout = 5;
    config_.Set(cfg);
  }

  // Returns void because ASSERT macros need that; a failed one leaves only this function, not the
  // test that called it. Port 0 lets the system pick a free port, which is why the real one is
  // read back from port().
  void StartBare(std::string address = "127.0.0.1") {
    bare_ = std::make_unique<BareMetalServer>(
        BareMetalDeps{.config = config_, .sender = sender_, .stats = stats_, .relay = relay_},
        BareMetalOptions{.address = std::move(address), .port = 0});
    auto started = bare_->StartHttp4BareMetal();
    ASSERT_TRUE(started) << started.error();
    ASSERT_NE(bare_->port(), 0);
  }

  // Opens a new connection for each call. A transport failure is recorded without ending the test,
  // and the caller gets a default Reply with status 0, so its own status check fails too instead
  // of reading an empty optional.
  Reply Post(const std::string& target, const std::string& body) {
    Client c(bare_->port());
    auto r = c.Post(target, body);
    EXPECT_TRUE(r) << target << ": " << c.error().message();
    return r.value_or(Reply{});
  }
  Reply Get(const std::string& target) {
    Client c(bare_->port());
    auto r = c.Get(target);
    EXPECT_TRUE(r) << target << ": " << c.error().message();
    return r.value_or(Reply{});
  }

  // Members are built in this order and destroyed in reverse. loop_ needs config_ and
  // transfer_stats_, hbs_ needs hbs_pool_, and relay_ refers to hbs_. bare_ stands last so that
  // the server goes away while everything it was handed still exists.
  support::TempRoot root_;
  core::ConfigStore config_;
  upload::TransferStats transfer_stats_;
  rpc::PoolStats pool_stats_;
  support::Loopback loop_;
  upload::Sender& sender_{loop_.client};
  AgentStats stats_{StatsSources{}};
  metrics::Registry registry_;
  metrics::ExpositionHandler exposition_;
  // The callback names the fake server as the one heartbeat server, so the real heartbeat client
  // calls into loop_.
  rpc::GrpcCache hbs_pool_{loop_.clock, config_, [this](std::string_view) {
                             return std::set<std::string>{loop_.server.address()};
                           }};
  control::HeartbeatClient hbs_{config_, loop_.clock, hbs_pool_, pool_stats_, registry_};
  HeartbeatClientRelay relay_{hbs_};
  std::unique_ptr<BareMetalServer> bare_;
};

// Joins the text without escaping, so the arguments must hold no quotes or backslashes.
// Sample("x", "h", 6, "a:b") gives
// {"Metric":"x","Endpoint":"h","Tags":"a:b","Value":1.5,"Timestamp":6}.
std::string Sample(const std::string& metric, const std::string& endpoint, int64_t ts,
                   const std::string& tags = "") {
  return R"({"Metric":")" + metric + R"(","Endpoint":")" + endpoint + R"(","Tags":")" + tags +
         R"(","Value":1.5,"Timestamp":)" + std::to_string(ts) + "}";
}

// The Ip written here differs from kIp, so a test that finds kIp in the forwarded request knows
// that the body's own value was not passed on.
std::string Request(const std::string& session, const std::vector<std::string>& samples) {
  std::string body = R"({"SessionId":")" + session + R"(","Ip":"1.2.3.4","MetricValues":[)";
  // Puts a comma before each sample but the first; an empty list leaves a valid empty array.
  for (size_t i = 0; i < samples.size(); ++i) body += (i ? "," : "") + samples[i];
  return body + R"(],"Token":"mini-token-XYZ"})";
}

// Heartbeat relays that wait at a gate: a heartbeat server that holds calls.
class HeldRelay final : public MiniHostRelay {
 public:
  // Blocks the calling thread until the gate opens, then succeeds with an empty response.
  std::expected<telvar3::HeartbeatAliveResponse, std::string> MineHeartbeatAlive(
      int64_t, const std::string&) override {
    gate.Pass();
    return telvar3::HeartbeatAliveResponse{};
  }
  std::expected<telvar3::MonitorItemsResponse, std::string> MinePlugins(
      const std::string&) override {
    gate.Pass();
    return telvar3::MonitorItemsResponse{};
  }
  // Does not stop at the gate, so a /klog request that got this far would be answered at once. A
  // refusal of /klog therefore comes from the server's limit and not from this relay.
  std::expected<telvar3::KernelLogConfResponse, std::string> MineKernelLogKeywords(
      const std::string&) override {
    return telvar3::KernelLogConfResponse{};
  }
  // Public so that the test can wait on it and open it. Once opened it stays open.
  apitest::Gate gate;
};

// With max_blocking at 2, one held /heartbeat and one held /process use up the limit. /host must
// still answer, a third relay request must get 503, and the two held ones must finish normally
// once released.
TEST_F(BareMetalTest, HeldRelaysDelayNotTheHostRoute) {
  HeldRelay held;
  BareMetalServer bare(
      BareMetalDeps{.config = config_, .sender = sender_, .stats = stats_, .relay = held},
      BareMetalOptions{.address = "127.0.0.1", .port = 0, .max_blocking = 2});
  ASSERT_TRUE(bare.StartHttp4BareMetal());
  // Sized before the threads start. Each thread writes its own element and the test reads them
  // only after the joins, so no lock is needed.
  std::vector<std::optional<Reply>> relays(2);
  std::thread alive([&] { relays[0] = Client(bare.port()).Post("/heartbeat", R"({"Count":1})"); });
  std::thread process([&] { relays[1] = Client(bare.port()).Post("/process", "{}"); });
  // Without this wait /klog could arrive while a worker was still free and be served instead of
  // refused.
  held.gate.WaitHeld(2);
  auto host = Client(bare.port()).Get("/host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->body, R"("10.9.8.7")");
  auto refused = Client(bare.port()).Post("/klog", "{}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // Has to come before the joins: the client threads wait for answers that the handlers cannot
  // give while the gate is shut.
  held.gate.Open();
  alive.join();
  process.join();
  ASSERT_TRUE(relays[0] && relays[1]);
  EXPECT_EQ(relays[0]->status, 200);
  EXPECT_EQ(relays[1]->status, 200);
}

TEST_F(BareMetalTest, HostAndRouterBehaviour) {
  StartBare();
  Reply host = Get("/host");
  EXPECT_EQ(host.status, 200);
  EXPECT_EQ(host.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(host.body, R"("10.9.8.7")");

  Reply slash = Get("/host/");
  // The client does not follow redirects, so the answer itself can be checked. GET gets 301, while
  // POST gets 307, which tells a client to repeat the same method and body.
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.location, "/host");
  Reply post_slash = Post("/klog/", "{}");
  EXPECT_EQ(post_slash.status, 307);
  EXPECT_EQ(post_slash.location, "/klog");
  // A known path with the wrong method answers 404, not 405, and the /api paths are not served on
  // this listener at all.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/host"}, {"GET", "/upload"}, {"GET", "/api/stats"}, {"POST", "/api/update"}}) {
    Client c(bare_->port());
    auto r = c.Send(method, target, "{}");
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << method << " " << target;
    EXPECT_EQ(r->body, "404 page not found");
  }
  // Mini hosts reach this listener over the network: no look into the process from there.
  Reply pprof = Get("/debug/pprof/cmdline");
  EXPECT_EQ(pprof.status, 403);
  EXPECT_EQ(pprof.body, kForbiddenText);
}

// Refused, accepted and failing uploads run against one server in turn, so the counter, the
// recorded requests and the log add up over the whole test.
TEST_F(BareMetalTest, UploadChecksCountsAndRelaysUnderTheMiniHostAddress) {
  StartBare();
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  // SessionId and Total appear in an answer once the body has parsed, so "not json" has neither.
  // Total counts the samples received, good or bad: s3 reports 2. The s2 sample has both a bar in
  // its endpoint and a zero timestamp, and its answer 110110 shows that the endpoint is checked
  // first.
  const std::vector<Case> cases = {
      {"not json", "{nope", 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"no endpoint", Request("s1", {Sample("sys.a.b", "", 1)}), 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s1","Total":1})"},
      {"bar in endpoint", Request("s2", {Sample("sys.a.b", "h|x", 0)}), 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,)"
       R"("SessionId":"s2","Total":1})"},
      {"zero timestamp after a good sample",
       Request("s3", {Sample("sys.a.b", "h", 5), Sample("sys.a.b", "h", 0)}), 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,)"
       R"("SessionId":"s3","Total":2})"},
      // The metric-name and tag checks of the main API do not apply here.
      {"capitals, two parts, tags without =",
       Request("s4", {Sample("Cpu.Idle", "h", 5, "ab"), Sample("x", "h", 6, "a:b")}), 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"s4","Total":2})"},
  };
  for (const Case& c : cases) {
    Reply r = Post("/upload", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8") << c.name;
  }
  // Only the timestamp check counts among the refusals.
  EXPECT_EQ(stats_.third_part_failed_num.load(), 1);

  // Only s4 reached the transfer service. The good first sample of s3 was not sent either, since
  // one bad sample refuses the whole request.
  const auto sent = loop_.server.transfer().update.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The sender is the agent's address with a suffix, not the Ip from the request body.
  EXPECT_EQ(sent[0].ip(), "10.9.8.7-minihost");
  EXPECT_EQ(sent[0].sessionid(), "s4");
  ASSERT_EQ(sent[0].metricvalues_size(), 2);
  EXPECT_EQ(sent[0].metricvalues(0).metric(), "Cpu.Idle");
  EXPECT_EQ(sent[0].metricvalues(1).tags(), "a:b");

  // From here the transfer service fails. A valid upload then answers 400 and raises the counter
  // from 1 to 2, so failures upstream are counted together with timestamp refusals.
  loop_.server.transfer().update.FailWith(support::Unavailable());
  Reply failed = Post("/upload", Request("s5", {Sample("sys.a.b", "h", 5)}));
  EXPECT_EQ(failed.status, 400);
  // The answer must still carry the session id and must not say ok; its exact error text is left
  // open.
  EXPECT_NE(failed.body.find(R"("SessionId":"s5")"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find(R"("Message":"ok")"), std::string::npos) << failed.body;
  EXPECT_EQ(stats_.third_part_failed_num.load(), 2);
  // Read after the last upload, so that one copy holds the lines of the refused requests and of
  // the failed one.
  const std::string log = root_.Log();
  EXPECT_NE(log.find("[Upload4MiniHost]s5, 10.9.8.7-minihost ThirdPartUpload failed, err: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[http][Upload4MiniHost] Invalid data Format: "), std::string::npos);
  EXPECT_NE(log.find("[http][Upload4MiniHost] SessionId: s3, timestamp invalid"),
            std::string::npos);
  // Tokens go to the transfer service, never into the log.
  EXPECT_EQ(sent[0].token(), "mini-token-XYZ");
  EXPECT_EQ(log.find("mini-token-XYZ"), std::string::npos);
}

TEST_F(BareMetalTest, HeartbeatRelaysTheCountUnderTheMiniAddress) {
  StartBare();
  auto& alive = loop_.server.heartbeat().heartbeat_alive;
  // Count is taken from the body, while the extra Ip and sessionid fields are accepted and have no
  // effect on the address sent on.
  Reply ok = Post("/heartbeat", R"({"Count": 7, "Ip": "ignored", "sessionid": "x"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"Message":"ok","RetCode":0})");
  ASSERT_EQ(alive.CallCount(), 1u);
  EXPECT_EQ(alive.LastRequest()->count(), 7);
  EXPECT_EQ(alive.LastRequest()->ip(), "10.9.8.7-mini");

  // Broken JSON, an empty body, a count given as a string and an array at the top level are all
  // refused in the same way.
  for (const char* body : {"not json", "", R"({"Count":"7"})", "[1]"}) {
    Reply bad = Post("/heartbeat", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, R"({"Message":"Invalid data Format","RetCode":110102})") << body;
  }
  // The count is still 1 from the first request, so a body that does not parse never reaches the
  // heartbeat server.
  EXPECT_EQ(alive.CallCount(), 1u);

  alive.FailWith(support::Internal());
  // An empty object is a valid body, so this 400 comes from the failing relay. The Message is the
  // same as for a bad body, and only RetCode tells them apart: 110114 here, 110102 there.
  Reply failed = Post("/heartbeat", "{}");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"Message":"Invalid data Format","RetCode":110114})");
  EXPECT_NE(root_.Log().find("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: "),
            std::string::npos);
}

TEST_F(BareMetalTest, ProcessAnswersTheWatchLists) {
  StartBare();
  auto& items = loop_.server.heartbeat().monitor_items;
  Reply empty = Post("/process", "{}");
  EXPECT_EQ(empty.status, 200);
  // Lists with no entries are written as null, not as [].
  EXPECT_EQ(empty.body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");
  EXPECT_EQ(items.LastRequest()->ip(), "10.9.8.7-mini");

  telvar3::MonitorItemsResponse answer;
  answer.add_monitorports(22);
  answer.add_monitorports(8080);
  auto* p1 = answer.add_monitorprocesses();
  p1->set_processname("nginx");
  p1->set_processtype(2);
  // This entry and the next each leave one field unset. The answer drops such a field instead of
  // writing an empty name or a zero type, as {"ProcessName":"sshd"} shows below.
  answer.add_monitorprocesses()->set_processname("sshd");
  answer.add_monitorprocesses()->set_processtype(1);
  // Script items are part of the service's response but must not show up in the answer to the mini
  // host.
  answer.add_monitoritems()->set_scriptname("check.sh");
  items.Answer(answer);
  Reply full = Post("/process", R"({"Ip":"a","SessionId":"b","AgentVersion":"c"})");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(
      full.body,
      R"({"Message":"ok","Port":[22,8080],"Process":[{"ProcessName":"nginx","ProcessType":2},)"
      R"({"ProcessName":"sshd"},{"ProcessType":1}],"RetCode":0})");

  // Taken just before the bad request, so the comparison below shows that a numeric Ip is refused
  // without a call to the service.
  const size_t calls = items.CallCount();
  Reply bad = Post("/process", R"({"Ip":5})");
  EXPECT_EQ(bad.body, R"({"Message":"Invalid data Format","RetCode":110102})");
  EXPECT_EQ(items.CallCount(), calls);

  items.FailWith(support::Unavailable());
  Reply failed = Post("/process", "{}");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"Message":"Invalid data Format","RetCode":110114})");
  EXPECT_NE(
      root_.Log().find("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: "),
      std::string::npos);
}

TEST_F(BareMetalTest, KlogAnswersTheRulesOfMiniHost) {
  StartBare();
  auto& rules = loop_.server.heartbeat().kernel_log_conf;
  telvar3::KernelLogConfResponse answer;
  auto* r1 = answer.add_klogconfs();
  r1->set_id(3);
  r1->set_name("Out of memory");
  r1->set_content("<oom>");
  r1->set_modifytime(1700000000);
  r1->set_shortname("oom");
  // Only the name is set, so Id, Content, ModifyTime and ShortName are missing from this rule in
  // the answer.
  answer.add_klogconfs()->set_name("I/O error");
  answer.set_sessionid("sid-1");
  rules.Answer(answer);
  // The request body is not parsed on this route: free text here and an empty body further down
  // both get 200.
  Reply ok = Post("/klog", "anything at all");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(
      ok.body,
      R"({"DataSet":{"KlogConfs":[{"Id":3,"Name":"Out of memory","Content":"\u003coom\u003e",)"
      R"("ModifyTime":1700000000,"ShortName":"oom"},{"Name":"I/O error"}],"SessionId":"sid-1"},)"
      R"("Message":"ok","RetCode":0})");
  // This call carries the plain word without the agent's address in front, unlike the upload and
  // heartbeat relays.
  EXPECT_EQ(rules.LastRequest()->ip(), "minihost");

  // With neither rules nor a session id, DataSet is an empty object; both keys are left out, where
  // /process would write null for an empty list.
  rules.Answer(telvar3::KernelLogConfResponse());
  EXPECT_EQ(Post("/klog", "").body, R"({"DataSet":{},"Message":"ok","RetCode":0})");

  // A failing service has its own code on this route, 110101 with "Error data", not the 110114 of
  // the other two relays.
  rules.FailWith(support::Unavailable());
  Reply failed = Post("/klog", "{}");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_NE(root_.Log().find("[http][KLogConfMiniHost] get raw data error: "), std::string::npos);
}

// A mini host must not make the agent buffer a gibibyte: header blocks over 1 MiB are refused.
TEST_F(BareMetalTest, HeaderBlocksAreBoundedLikeTheMainApi) {
  StartBare();
  Client c(bare_->port());
  // The padding value alone is 1 << 20 = 1048576 bytes, so the request line and the other headers
  // take the block over 1 MiB.
  auto r = c.Raw("GET /host HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(size_t{1} << 20, 'a') +
                 "\r\n\r\n");
  ASSERT_TRUE(r) << c.error().message();
  EXPECT_EQ(r->status, 431);
  // A new connection, to show that the listener itself goes on after the refusal.
  Client after(bare_->port());
  auto host = after.Get("/host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 200);
}

TEST_F(BareMetalTest, DisabledHttpIsRefused) {
  // The fixture's config has HTTP enabled, so it has to be switched off before the start. The
  // server is built by hand because StartBare would treat the expected failure as an error.
  config_.Update([](core::GlobalConfig& c) { c.http.enabled = false; });
  BareMetalServer bare(
      BareMetalDeps{.config = config_, .sender = sender_, .stats = stats_, .relay = relay_},
      BareMetalOptions{.address = "127.0.0.1", .port = 0});
  auto started = bare.StartHttp4BareMetal();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "http server is unavailable");
  EXPECT_EQ(bare.port(), 0);
}

// True when this host can open a listener on address (it has an interface with it).
bool HostHasAddress(const std::string& address) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(address), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  return !ec;
}

// The API server's own start: the bare-metal listener at the API's port, and the API going on
// when that address is not on this host.
class ApiWithBareMetalTest : public BareMetalTest {
 protected:
  // The server keeps to the fixture's objects, so the result must be destroyed before the fixture;
  // the tests hold it in a local variable. Port 0 leaves the choice of port to the system, and
  // only the bare-metal address varies.
  std::unique_ptr<ApiServer> MakeApi(std::string bare_address) {
    return std::make_unique<ApiServer>(
        ApiDeps{.config = config_,
                .sender = sender_,
                .stats = stats_,
                .exposition = exposition_,
                .heartbeat = &hbs_},
        ApiOptions{.port = 0, .bare_metal_address = std::move(bare_address)});
  }
};

TEST_F(ApiWithBareMetalTest, ListensBesideTheApiAtTheSamePort) {
  config_.Update([](core::GlobalConfig& c) { c.ip = "127.0.0.1"; });
  // On Linux the whole loopback range can be bound without setup, so a second loopback address can
  // stand in for the private one.
  auto api = MakeApi("127.0.0.2");
  ASSERT_TRUE(api->StartHttp());
  ASSERT_NE(api->bare_metal_port(), 0);
  EXPECT_EQ(api->bare_metal_port(), api->port());
  Client bare(api->port(), "127.0.0.2");
  auto host = bare.Get("/host");
  ASSERT_TRUE(host);
  // /host answers the configured ip, not the address on which the request came in.
  EXPECT_EQ(host->body, R"("127.0.0.1")");
  Client main(api->port(), "127.0.0.1");
  auto index = main.Get("/api");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  api->Stop();
  // Stopping the API must close the bare-metal listener as well.
  EXPECT_FALSE(Client(api->port(), "127.0.0.2").connected());
}

TEST_F(ApiWithBareMetalTest, AHostWithoutTheAddressLogsAndKeepsServingTheApi) {
  // Where the host does own the address the bind would succeed, and the failure this test needs
  // could not happen.
  if (HostHasAddress(std::string(kBareMetalAddress))) {
    GTEST_SKIP() << "this host has " << kBareMetalAddress;
  }
  config_.Update([](core::GlobalConfig& c) { c.ip = "127.0.0.1"; });
  auto api = MakeApi(std::string(kBareMetalAddress));
  auto started = api->StartHttp();
  ASSERT_TRUE(started) << started.error();
  // Port 0 means that there is no bare-metal listener, although StartHttp succeeded.
  EXPECT_EQ(api->bare_metal_port(), 0);
  // The log has to name the port the API really got, since the bare-metal listener is tried at
  // that same port and not at the requested 0.
  const std::string where = "192.168.101.1:" + std::to_string(api->port());
  const std::string log = root_.Log();
  EXPECT_NE(log.find("[http][startHttp4BareMetal] http server listen " + where + " failed, err: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[http][StartHttp] listen address: " + where + " for BareMetal failed, err: "),
            std::string::npos)
      << log;
  Client main(api->port());
  auto version = main.Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);

  // Started directly, the bare-metal server reports the failure to its caller; it is ApiServer
  // that turns it into a log line and goes on.
  BareMetalServer bare(
      BareMetalDeps{.config = config_, .sender = sender_, .stats = stats_, .relay = relay_});
  EXPECT_FALSE(bare.StartHttp4BareMetal());
}

// The first of paths that exists; empty when none does.
std::string FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    // Asks for permission to execute, not just for existence, so a file that cannot be run is
    // passed over for the next path.
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Runs argv to its end; its exit status, or -1 when it could not be run.
int RunToEnd(const std::vector<std::string>& argv, const fs::path& dir, const std::string& tag) {
  support::ChildProcess child;
  if (!child.Spawn(argv, (dir / (tag + ".out")).string(), (dir / (tag + ".err")).string())) {
    return -1;
  }
  // A child that yields no exit status also becomes -1, so callers need to test only for 0.
  return child.Stop(0, std::chrono::seconds(120)).value_or(-1);
}

// The listener on the real private address: a network namespace of the test's own gets the
// address on its loopback interface, and this test program runs again inside it with only the
// test below selected. Nothing outside that namespace is touched.
TEST_F(BareMetalTest, ServesOnThePrivateAddressInsideANetworkNamespace) {
  // Must be tested first: a child that went on to the setup below would create another namespace
  // and start itself again without end.
  if (std::getenv(kNetnsChildEnv) != nullptr) {
    // Inside the namespace: the agent's own start, at the real address.
    config_.Update([](core::GlobalConfig& c) { c.ip = "127.0.0.1"; });
    ApiServer api(ApiDeps{.config = config_,
                          .sender = sender_,
                          .stats = stats_,
                          .exposition = exposition_,
                          .heartbeat = &hbs_},
                  ApiOptions{.port = 0});
    ASSERT_TRUE(api.StartHttp());
    // A failed bind would leave the bare-metal port at 0, in which case the log gives the reason.
    ASSERT_EQ(api.bare_metal_port(), api.port()) << root_.Log();
    Client c(api.port(), std::string(kBareMetalAddress));
    ASSERT_TRUE(c.connected());
    auto host = c.Get("/host");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->body, R"("127.0.0.1")");
    auto alive = c.Post("/heartbeat", R"({"Count":7})");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->body, R"({"Message":"ok","RetCode":0})");
    // The child has built its own fixture, so this is the fake server in the child's process, not
    // the parent's.
    EXPECT_EQ(loop_.server.heartbeat().heartbeat_alive.LastRequest()->ip(), "127.0.0.1-mini");
    auto up = c.Post("/upload", Request("n1", {Sample("sys.a.b", "h", 5)}));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200) << up->body;
    ASSERT_EQ(loop_.server.transfer().update.CallCount(), 1u);
    EXPECT_EQ(loop_.server.transfer().update.LastRequest()->ip(), "127.0.0.1-minihost");
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string ip = FirstExisting({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  const std::string env = FirstExisting({"/usr/bin/env", "/bin/env"});
  // The probe runs only when both programs were found. If listing namespaces fails, the test is
  // skipped, not failed.
  if (ip.empty() || env.empty() || RunToEnd({ip, "netns", "list"}, root_.path(), "probe") != 0) {
    GTEST_SKIP() << "ip netns is not available";
  }
  // The process id keeps test runs that overlap on one machine from using the same name.
  const std::string ns = "telvar3-test-" + std::to_string(::getpid());
  ASSERT_EQ(RunToEnd({ip, "netns", "add", ns}, root_.path(), "add"), 0)
      << support::ReadWhole(root_.path() / "add.err");
  // Deletes the namespace however the test ends, also when an ASSERT below returns early. It is
  // created only after "add" has succeeded, and as a local it is destroyed before root_, whose
  // directory it writes to.
  struct Remove {
    std::string ip, ns;
    fs::path dir;
    ~Remove() { RunToEnd({ip, "netns", "delete", ns}, dir, "delete"); }
  } remove{ip, ns, root_.path()};
  ASSERT_EQ(RunToEnd({ip, "netns", "exec", ns, ip, "addr", "add",
                      std::string(kBareMetalAddress) + "/32", "dev", "lo"},
                     root_.path(), "addr"),
            0)
      << support::ReadWhole(root_.path() / "addr.err");
  // The loopback interface of a new namespace starts out down, and the address cannot be used
  // until it is up.
  ASSERT_EQ(RunToEnd({ip, "netns", "exec", ns, ip, "link", "set", "lo", "up"}, root_.path(), "up"),
            0);
  // Resolved in this process, because /proc/self/exe names whichever program opens it, and further
  // down the chain that would be ip or env.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int status =
      RunToEnd({ip, "netns", "exec", ns, env, std::string(kNetnsChildEnv) + "=1", self,
                "--gtest_filter=BareMetalTest.ServesOnThePrivateAddressInsideANetworkNamespace"},
               root_.path(), "child");
  const std::string out = support::ReadWhole(root_.path() / "child.out");
  EXPECT_EQ(status, 0) << out << support::ReadWhole(root_.path() / "child.err");
  // A zero exit status is not enough: a child that skipped the test would also exit with 0, but
  // would report 0 tests passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace api
