/*
 * Drives a HeartbeatClient against an in-process fake gRPC server and checks what each call sends,
 * returns, logs and counts. The fixture wires the parts together: the client takes connections
 * from a pool, the pool asks a lambda for the server's address, and both read their settings from
 * one config store that a test may change between calls. A test sets the fake's answer, makes the
 * call, then compares the result with the requests the fake recorded. Tests that check log text
 * first take a mark, so they read just the lines written after it. Blocking calls come first; one
 * test covers the calls that report their end through a callback.
 */
#include "control/heartbeat_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <ctime>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/config_store.h"
#include "metrics/exposition.h"
#include "support/grpc_servers.h"
#include "support/log_capture.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Canonical lower-case version-4 text: 8-4-4-4-12 hexadecimal digits, version 4, variant 10xx.
bool IsUuidV4(std::string_view s) {
  // The length check comes first because the fixed positions read below, up to index 23 in the
  // loop and 14 and 19 at the end, need all 36 characters.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    // One comparison rejects both errors: a dash where a digit belongs, and anything but a dash at
    // 8, 13, 18 or 23.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
  // bits 10xx allow just the digits 8, 9, a and b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// The name of the calling thread.
std::string ThreadName() {
  // Linux limits a thread name to 15 characters and a terminating zero. A smaller buffer would
  // make the call fail; the zero fill then leaves an empty name rather than garbage.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// A client over its own heartbeat pool, whose name service lists the one fake server.
class HeartbeatClientTest : public ::testing::Test {
 protected:
  // The body runs after every member has been made, client_ included, so these settings reach the
  // client through the store at call time and not through its constructor.
  HeartbeatClientTest() {
    support::LogCapture::Get();  // the log goes to a file the tests can read
    Configure([](core::GlobalConfig& c) {
      c.ip = "10.1.2.3";
      c.heartbeat.timeout = 5;
    });
  }

  // Edits a copy of the current config and then swaps it in whole. Earlier edits survive, so a
  // test that sets the timeout to 0 keeps the ip set by the constructor, and the object already in
  // the store is not changed in place.
  void Configure(const std::function<void(core::GlobalConfig&)>& edit) {
    auto cfg = std::make_shared<core::GlobalConfig>(*config_.Get());
    edit(*cfg);
    config_.Set(cfg);
  }

  double CreatedGauge() {
    return client_.gauges().hbs_conn_create_nums.WithLabelValues({"HbsCreate"}).Value();
  }

  // Declaration order matters from here on: addrs_ needs the server's address, pool_ refers to the
  // clock and config, and client_ refers to nearly all of them. Destruction runs in reverse, so
  // the client goes before the pool and the server.
  support::FakeGrpcServer server_;
  // What the name service answers for "heartbeatns"; set before calls, never during.
  std::expected<std::set<std::string>, std::string> addrs_{std::set{server_.address()}};
  core::ConfigStore config_;
  core::RealClock clock_;
  metrics::Registry registry_;
  rpc::PoolStats stats_;
  // The lambda reads addrs_ at each lookup instead of keeping a copy, which is how a test can turn
  // the name service into a failing one after the pool exists.
  rpc::GrpcCache pool_{clock_, config_, [this](std::string_view) { return addrs_; }};
  HeartbeatClient client_{config_, clock_, pool_, stats_, registry_};
};

// Makes one call of each of the four methods, then inspects what the server recorded for each.
TEST_F(HeartbeatClientTest, EachCallCarriesIpFreshSessionAndDeadlineAndGivesTheConnectionBack) {
  auto& hb = server_.heartbeat();
  telvar3::MonitorItemsResponse items;
  items.add_monitoritems()->set_scriptname("check_a.sh");
  items.add_monitorports(22);
  hb.monitor_items.Answer(items);

  auto plugins = client_.MinePlugins("10.1.2.3");
  ASSERT_TRUE(plugins) << plugins.error();
  EXPECT_EQ(plugins->monitoritems(0).scriptname(), "check_a.sh");
  EXPECT_EQ(plugins->monitorports(0), 22u);
  auto alive = client_.MineHeartbeatAlive(7, "10.1.2.3");
  ASSERT_TRUE(alive) << alive.error();
  EXPECT_EQ(alive->count(), 7);
  ASSERT_TRUE(client_.MineKernelLogKeywords("10.1.2.3"));
  ASSERT_TRUE(client_.ReportVersion("10.1.2.3", "2.4.8"));

  const int64_t now = std::time(nullptr);
  std::set<std::string> sessions;
  // Generic because each method has its own request type. A failed ASSERT leaves just this lambda,
  // so the remaining methods are still checked.
  auto check = [&](const auto& calls, const char* name) {
    ASSERT_EQ(calls.size(), 1u) << name;
    const auto& call = calls[0];
    EXPECT_EQ(call.request.ip(), "10.1.2.3") << name;
    EXPECT_TRUE(IsUuidV4(call.request.sessionid())) << call.request.sessionid();
    sessions.insert(call.request.sessionid());
    ASSERT_TRUE(call.deadline_left) << name;
    // With a timeout of 5 s, more than 3 s left allows for a slow machine yet still shows that the
    // configured value was used.
    EXPECT_GT(*call.deadline_left, 3s) << name;
    // The deadline travels as a timeout that the transport rounds up a little.
    EXPECT_LE(*call.deadline_left, 5100ms) << name;
  };
  check(hb.monitor_items.RecordedCalls(), "MonitorItems");
  check(hb.heartbeat_alive.RecordedCalls(), "HeartbeatAlive");
  check(hb.kernel_log_conf.RecordedCalls(), "KernelLogConf");
  check(hb.report_version.RecordedCalls(), "ReportVersion");
  // The set drops duplicates, so four entries mean that no two calls shared a session id.
  EXPECT_EQ(sessions.size(), 4u);
  EXPECT_EQ(hb.heartbeat_alive.LastRequest()->count(), 7);
  EXPECT_NEAR(hb.heartbeat_alive.LastRequest()->timestamp(), now, 5);
  EXPECT_NEAR(hb.kernel_log_conf.LastRequest()->timestamp(), now, 5);
  EXPECT_EQ(hb.report_version.LastRequest()->version(), "2.4.8");

  // One connection, made once, reused by the three later calls and back in the pool.
  EXPECT_EQ(pool_.GetConnNums()[server_.address()], 1);
  EXPECT_EQ(stats_.hbs_create_grpc_connections.load(), 1);
  // The gauge must agree with the counter above: it counts connections made, not calls.
  EXPECT_EQ(CreatedGauge(), 1.0);
}

TEST_F(HeartbeatClientTest, LogsRequestsAndAnswersInReadableForm) {
  auto& log = support::LogCapture::Get();
  // The log is shared by the tests, so the mark limits the later search to lines written from here
  // on.
  const size_t mark = log.Mark();
  telvar3::KernelLogConfResponse rules;
  auto* rule = rules.add_klogconfs();
  rule->set_id(4);
  rule->set_name("Out of memory");
  rule->set_shortname("oom");
  // Set so that its absence from the expected log line below means something.
  rule->set_modifytime(1700000000);
  rules.set_sessionid("s-9");
  server_.heartbeat().kernel_log_conf.Answer(rules);

  ASSERT_TRUE(client_.MineKernelLogKeywords("10.1.2.3"));
  ASSERT_TRUE(client_.MineHeartbeatAlive(3, "10.1.2.3"));
  ASSERT_TRUE(client_.ReportVersion("10.1.2.3", "2.4.8"));
  const std::string text = log.Since(mark);
  const std::string addr = server_.address();
  // The session id differs on each run, so the expected line is built from the one the server
  // received.
  const std::string session = server_.heartbeat().kernel_log_conf.LastRequest()->sessionid();
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][MineKernelLogKeywords] request to hbs " + addr +
                              ",body: Ip: \"10.1.2.3\" SessionId: \"" + session + "\""));
  // The rules without their ModifyTime, then the session id.
  EXPECT_TRUE(support::HasLogLine(
      text, "INFO",
      "[grpc][MineKernelLogKeywords] response from hbs " + addr +
          ",body: KlogConfs { Id: 4 Name: \"Out of memory\" ShortName: \"oom\" } SessionId: "
          "\"s-9\""))
      << text;
  // The expected text stops before the time stamp's value, which the test cannot know in advance.
  EXPECT_THAT(text, HasSubstr("[INFO][grpc][MineHeartbeatAlive] response from hbs " + addr +
                              ",body: Ip: \"10.1.2.3\" Count: 3 TimeStamp: "));
  EXPECT_THAT(text, HasSubstr("[DEBUG][grpc][ReportVersion] response from hbs " + addr));
  EXPECT_THAT(text, HasSubstr("Version: \"2.4.8\""));
}

// An answer naming 100,000 processes would write megabytes per sync: its line keeps the first
// 64 KiB and says how long the whole text was.
TEST_F(HeartbeatClientTest, AHugeAnswerIsLoggedAsItsFirst64KiBAndItsLength) {
  auto& log = support::LogCapture::Get();
  const size_t mark = log.Mark();
  telvar3::MonitorItemsResponse huge;
  // The names alone add up to 1,288,890 characters, about twenty times the 65,536 that the log
  // line keeps.
  for (int i = 0; i < 100'000; ++i) {
    huge.add_monitorprocesses()->set_processname("process-" + std::to_string(i));
  }
  server_.heartbeat().monitor_items.Answer(huge);
  auto got = client_.MinePlugins("10.1.2.3");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->monitorprocesses_size(), 100'000);  // the answer itself is whole
  const std::string text = log.Since(mark);
  const size_t at = text.find("[grpc][MinePlugins] response from hbs");
  ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
  // Cuts from the tag to the end of that line, leaving out the prefix before the tag. The 200
  // bytes allowed below cover the tag, the address and the closing length note.
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_LT(line.size(), 64u * 1024 + 200);
  EXPECT_THAT(line, ::testing::MatchesRegex(".*\\.\\.\\. \\([0-9]+ bytes\\)$"));
}

TEST_F(HeartbeatClientTest, TimeoutZeroFailsAtOnceWithADeadlineErrorAndKeepsTheConnection) {
  auto& log = support::LogCapture::Get();
  const size_t mark = log.Mark();
  // Takes effect on the existing client, because the timeout is read from the store for each call.
  Configure([](core::GlobalConfig& c) { c.heartbeat.timeout = 0; });
  const std::string deadline = "rpc error: code = DEADLINE_EXCEEDED desc = Deadline Exceeded";

  auto plugins = client_.MinePlugins("10.1.2.3");
  ASSERT_FALSE(plugins);
  EXPECT_EQ(plugins.error(), deadline);
  auto alive = client_.MineHeartbeatAlive(1, "10.1.2.3");
  ASSERT_FALSE(alive);
  EXPECT_EQ(alive.error(), deadline);
  EXPECT_FALSE(client_.MineKernelLogKeywords("10.1.2.3"));
  EXPECT_FALSE(client_.ReportVersion("10.1.2.3", "2.4.8"));

  auto& hb = server_.heartbeat();
  // A sum of zero shows that none of the four calls reached the server: they failed on the
  // client's side.
  EXPECT_EQ(hb.monitor_items.CallCount() + hb.heartbeat_alive.CallCount() +
                hb.kernel_log_conf.CallCount() + hb.report_version.CallCount(),
            0u);
  // The connection is obtained before the deadline is found to have passed. Four failed calls
  // still leave one connection, so the failure neither drops it nor makes another.
  EXPECT_EQ(pool_.GetConnNums()[server_.address()], 1);
  const std::string text = log.Since(mark);
  const std::string addr = server_.address();
  EXPECT_TRUE(support::HasLogLine(
      text, "ERROR",
      "[grpc][MinePlugins] sync my plugins from hbs " + addr + " failed: " + deadline))
      << text;
  // The expected text has no blank after its tag, unlike its neighbours, and has to match the
  // client's wording as it stands.
  EXPECT_TRUE(support::HasLogLine(
      text, "ERROR",
      "[grpc][MineHeartbeatAlive]get response from hbs " + addr + " failed: " + deadline));
  EXPECT_TRUE(support::HasLogLine(
      text, "ERROR",
      "[grpc][MineKernelLogKeywords] get response from hbs " + addr + " failed: " + deadline));
  EXPECT_THAT(text, HasSubstr("[grpc][ReportVersion] report version to hbs " + addr +
                              " failed: " + deadline));
}

// The calls made without blocking end on the client's own thread; one that hangs ends at its
// deadline with the deadline error and holds up no other call. With no call to make, done runs
// before the Start returns.
TEST_F(HeartbeatClientTest, StartedCallsEndOnTheCallsThreadAndAHungOneAtItsDeadline) {
  const std::string deadline = "rpc error: code = DEADLINE_EXCEEDED desc = Deadline Exceeded";
  struct Ended {
    std::expected<std::string, std::string> outcome;  // an answer's first rule name
    std::string thread;
  };
  auto& hb = server_.heartbeat();
  telvar3::KernelLogConfResponse rules;
  rules.add_klogconfs()->set_name("Out of memory");
  hb.kernel_log_conf.Answer(rules);
  // The answer set above is never delivered: the stall keeps the call open until the client's
  // deadline ends it.
  hb.kernel_log_conf.Stall(support::kStallForever);
  // Long enough for the quick call below to end first on a loaded machine.
  Configure([](core::GlobalConfig& c) { c.heartbeat.timeout = 3; });
  // The callbacks run on another thread, and the promises carry their results over with the needed
  // synchronization. The test waits for both ends before these locals go away.
  std::promise<Ended> hung, quick;
  client_.StartMineKernelLogKeywords(
      "10.1.2.3", [&](std::expected<telvar3::KernelLogConfResponse, std::string> resp) {
        hung.set_value({resp ? std::expected<std::string, std::string>(resp->klogconfs(0).name())
                             : std::unexpected(resp.error()),
                        ThreadName()});
      });
  // The hanging call must have reached the server before the second starts; otherwise the quick
  // one could simply have been first.
  ASSERT_TRUE(hb.kernel_log_conf.WaitForCalls(1));
  client_.StartMinePlugins(
      "10.1.2.3", [&](std::expected<telvar3::MonitorItemsResponse, std::string> resp) {
        quick.set_value(
            {resp ? std::expected<std::string, std::string>("") : std::unexpected(resp.error()),
             ThreadName()});
      });
  auto hung_end = hung.get_future();
  auto quick_end = quick.get_future();
  ASSERT_EQ(quick_end.wait_for(10s), std::future_status::ready);
  // A wait of zero just polls. The hung call is still open after the quick one has ended, so the
  // quick one was not queued behind it.
  EXPECT_EQ(hung_end.wait_for(0s), std::future_status::timeout);
  const Ended q = quick_end.get();
  EXPECT_TRUE(q.outcome) << q.outcome.error();
  EXPECT_EQ(q.thread, "hbs-calls");
  ASSERT_EQ(hung_end.wait_for(10s), std::future_status::ready);
  const Ended h = hung_end.get();
  EXPECT_EQ(h.outcome, std::unexpected(deadline));
  EXPECT_EQ(h.thread, "hbs-calls");
  EXPECT_EQ(hb.monitor_items.CallCount(), 1u);

  Configure([](core::GlobalConfig& c) { c.heartbeat.timeout = 0; });
  // No lock or promise is needed: with a timeout of 0 the callback runs inside StartReportVersion,
  // on this thread, before the value is read.
  std::optional<std::expected<void, std::string>> sent;
  client_.StartReportVersion("10.1.2.3", "2.4.8",
                             [&](std::expected<void, std::string> outcome) { sent = outcome; });
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, std::unexpected(deadline));
  EXPECT_EQ(hb.report_version.CallCount(), 0u);
}

TEST_F(HeartbeatClientTest, ServerErrorIsReturnedWithItsText) {
  server_.heartbeat().heartbeat_alive.FailWith(support::Unavailable());
  auto alive = client_.MineHeartbeatAlive(1, "10.1.2.3");
  ASSERT_FALSE(alive);
  EXPECT_EQ(alive.error(), "rpc error: code = UNAVAILABLE desc = fake server unavailable");
  // A count of one shows that the client does not repeat a failed call by itself.
  EXPECT_EQ(server_.heartbeat().heartbeat_alive.CallCount(), 1u);
  // A healthy connection that carried a failed call is still reused.
  ASSERT_TRUE(client_.MinePlugins("10.1.2.3"));
  EXPECT_EQ(stats_.hbs_create_grpc_connections.load(), 1);
}

TEST_F(HeartbeatClientTest, NoHeartbeatServerIsLoggedAndNothingIsCounted) {
  auto& log = support::LogCapture::Get();
  const size_t mark = log.Mark();
  // Replaced before the first call, so the pool has no connection yet and must ask the lambda.
  addrs_ = std::unexpected(std::string("no node under the path"));
  auto plugins = client_.MinePlugins("10.1.2.3");
  ASSERT_FALSE(plugins);
  // The name service's text comes back unchanged, without the "rpc error" form that failed calls
  // have.
  EXPECT_EQ(plugins.error(), "no node under the path");
  EXPECT_THAT(log.Since(mark),
              HasSubstr("[grpc][MinePlugins] get hbs connection failed: no node under the path"));
  EXPECT_EQ(stats_.hbs_create_grpc_connections.load(), 0);
  EXPECT_TRUE(pool_.GetConnNums().empty());
}

}  // namespace
}  // namespace control
